// The event loop of a RecordReader: events come in batches from the reader's structural walk,
// shown in place in its buffer, and go to the record builder. One loop serves every option: the
// steps that depend on them are chosen at compile time by the policy, one instance per set of
// options, picked once when the reader is made (loop_for).
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/record_reader.hpp"
#include "xml/piece_decode.hpp"
#include "xml/tag_search.hpp"

namespace kestrabel::records {

using namespace xml;

// Named: the records are the outermost elements the record option chooses, not the children
// of top-level elements; Path: by ancestors' names too (a nested path). Attributes: attributes
// become fields. Bounded: the part ends before a record start tag at or past the part's end.
template <bool NamedV, bool PathV, bool AttributesV, bool BoundedV>
struct LoopPolicy {
  static constexpr bool kNamed = NamedV;
  static constexpr bool kPath = PathV;
  static constexpr bool kAttributes = AttributesV;
  static constexpr bool kBounded = BoundedV;
};

// What handling one event did.
enum Step : unsigned {
  kNext = 0,
  kAdded = 1,    // a record was added to the batch
  kFailed = 2,   // `error` is set (after the event was handled)
  kStopped = 4,  // the part ends before this record start tag
  kLimit = 8,    // the record being read has passed a limit of what one record may produce
};

template <class Policy>
struct RecordLoop {
  static BatchStatus run(RecordReader& r, XmlStreamError& error);

  static std::string_view name_of(const XmlEventView& view) {
    return view.bytes.substr(0, std::min(view.name_len, view.bytes.size()));
  }

  // The attributes of the tag just started become its fields. On a malformed attribute or a
  // value that does not decode, those from there on are left out and kFailed is returned, for
  // the caller to report once the tag has been handled.
  static unsigned take_attributes(RecordReader& r, const XmlEventView& view, XmlStreamError& error) {
    if constexpr (Policy::kAttributes) {
      RecordBuilder& builder = r.builder_;
      const bool ok = r.attributes_.read(
          view.bytes, view.name_len, r.events_decoder_,
          [&builder](std::string_view name, std::string_view value) { builder.attribute(name, value); }, error,
          readable_after(*r.reader_, view.bytes));
      if (!ok) error.placed_at(tag_offset(*r.reader_, view.bytes) + 1);  // the tag's bytes follow its '<'

      return ok ? kNext : kFailed;
    } else {
      return kNext;
    }
  }

  // Text or CDATA inside a record: decoded (also when its element has children and it is
  // dropped, for its errors) and handed to the builder. False when it does not decode, with
  // `error` placed where the piece lies (or the reference in it begins).
  [[gnu::always_inline]] static bool take_text(RecordReader& r, const XmlEventView& view, XmlStreamError& error) {
    DecodedPiece piece;
    if (!decode_piece(view.kind, view.bytes, r.events_decoder_, r.scratch_, piece, error)) [[unlikely]] {
      error.placed_at(view_offset(*r.reader_, view.bytes));
      return false;
    }
    r.builder_.text_piece(piece.text, piece.in_place);
    return true;
  }

  // Whether an error of the reader (not of a value) inside a record costs only that record
  // when bad records are skipped: ill-formed markup, after which reading goes on. Read and
  // syntax errors, and input that does not transcode, end the input.
  static bool record_error(const XmlStreamError& error) {
    const XmlStreamError::Code code = error.code();
    return code == XmlStreamError::Code::MismatchedEndTag || code == XmlStreamError::Code::UnopenedEndTag ||
           code == XmlStreamError::Code::IllFormed;
  }

  // Whether the record start tag `view` lies at or past the end of the part.
  static bool past_end(RecordReader& r, const XmlEventView& view) {
    if constexpr (Policy::kBounded) {
      return tag_offset(*r.reader_, view.bytes) >= r.options_.end;
    } else {
      return false;
    }
  }

  // Whether a tag at depth `d` (the open elements before it) outside a record starts one.
  // Inside an abandoned record nothing does.
  static bool starts_record(const RecordReader& r, const XmlEventView& view, std::uint64_t d) {
    if constexpr (Policy::kPath) {
      return r.skip_depth_ == 0 && r.options_.record.selects(r.matched_[d], name_of(view));
    } else if constexpr (Policy::kNamed) {
      return r.skip_depth_ == 0 && has_local_name(name_of(view), r.options_.record.last());
    } else {
      return d == 1;
    }
  }

  // A start tag at depth `d` outside a record that starts none: what it matches of the path.
  static void note_open(RecordReader& r, const XmlEventView& view, std::uint64_t d) {
    if constexpr (Policy::kPath) {
      std::vector<std::uint64_t>& matched = r.matched_;
      if (matched.size() <= d + 1) matched.resize(d + 2);
      matched[d + 1] = r.options_.record.matched(matched[d], name_of(view));
    }
  }

  // Whether a tag at depth `d` lies inside the record being read.
  static bool inside_record(const RecordBuilder& builder, std::uint64_t d) {
    return Policy::kNamed ? builder.in_record() : d >= 2 && builder.in_record();
  }

  // What the builder's last step did to the record's limits.
  static unsigned limits(const RecordBuilder& builder) {
    return builder.over_limit() == RecordBuilder::Limit::None ? kNext : kLimit;
  }

  [[gnu::always_inline]] static unsigned start_tag(RecordReader& r, const XmlEventView& view, std::uint64_t d,
                                                   XmlStreamError& error) {
    RecordBuilder& builder = r.builder_;
    if (inside_record(builder, d + 1)) {
      builder.start_element(name_of(view));
    } else if (starts_record(r, view, d)) {
      if (past_end(r, view)) [[unlikely]] return kStopped;
      r.record_start_ = tag_offset(*r.reader_, view.bytes);
      builder.start_record(name_of(view));
      if constexpr (Policy::kNamed) r.record_depth_ = d + 1;
    } else {
      note_open(r, view, d);
      return kNext;
    }
    return take_attributes(r, view, error) | limits(builder);
  }

  [[gnu::always_inline]] static unsigned empty_tag(RecordReader& r, const XmlEventView& view, std::uint64_t d,
                                                   XmlStreamError& error) {
    RecordBuilder& builder = r.builder_;
    if (inside_record(builder, d)) {
      if constexpr (Policy::kAttributes) {
        builder.start_element(name_of(view));
        const unsigned step = take_attributes(r, view, error);
        builder.end_element();
        return step | limits(builder);
      } else {
        builder.empty_element(name_of(view));
        return limits(builder);
      }
    }
    if (!starts_record(r, view, d)) return kNext;
    if (past_end(r, view)) [[unlikely]] return kStopped;
    if constexpr (Policy::kAttributes) {
      r.record_start_ = tag_offset(*r.reader_, view.bytes);
      builder.start_record(name_of(view));
      const unsigned step = take_attributes(r, view, error) | limits(builder);
      // abandoned before it is a row
      if ((step & kLimit) || ((step & kFailed) && r.options_.skip_bad_records)) [[unlikely]] return step;
      builder.end_record();
      return kAdded | step;
    } else {
      builder.empty_record(name_of(view));
      return kAdded;
    }
  }

  // d == 0 cannot happen: the reader rejects an end tag while nothing is open.
  [[gnu::always_inline]] static unsigned end_tag(RecordReader& r, std::uint64_t d) {
    RecordBuilder& builder = r.builder_;
    if (!builder.in_record()) {
      if constexpr (Policy::kNamed) {
        if (d == r.skip_depth_) [[unlikely]] r.skip_depth_ = 0;  // the abandoned record has ended
      }
      return kNext;
    }
    if (Policy::kNamed ? d == r.record_depth_ : d == 2) {
      builder.close_record();
      if constexpr (Policy::kNamed) r.record_depth_ = 0;
      // abandoned before it is a row; nothing of it is left to skip
      if (builder.over_limit() != RecordBuilder::Limit::None) [[unlikely]] return kLimit;
      builder.end_record();
      return kAdded;
    }
    if ((Policy::kNamed || d > 2) && builder.open_elements() >= 2) {
      builder.end_element();
      return limits(builder);
    }
    return kNext;
  }
};

template <class Policy>
BatchStatus RecordLoop<Policy>::run(RecordReader& r, XmlStreamError& error) {
  RecordBuilder& builder = r.builder_;
  builder.batch().reset_batch();
  if (r.pending_error_) [[unlikely]] {  // the error that ended the input after the batch before
    error = std::move(*r.pending_error_);
    r.pending_error_.reset();
    return BatchStatus::Failed;
  }
  if (r.part_over_) [[unlikely]] return BatchStatus::EndOfInput;
  // No batch is ever empty: a limit of 0 acts as 1.
  const std::uint64_t limit = std::max<std::uint64_t>(r.batch_rows_, 1);
  XmlReader& reader = *r.reader_;
  // Outside a record no content is used: it is skipped rather than gathered.
  bool keep = builder.in_record();
  set_keep_content(reader, keep);
  // The loop's position and depth live in locals (the builder's calls would otherwise make the
  // compiler reload them), written back on every way out. The spill holds bytes only while the
  // one event of its read is being handled.
  std::size_t next = r.next_event_;
  std::size_t filled = r.filled_events_;
  std::uint64_t depth = r.depth_;
  struct WriteBack {
    RecordReader& r;
    const std::size_t& next;
    const std::size_t& filled;
    const std::uint64_t& depth;
    ~WriteBack() {
      r.next_event_ = next;
      r.filled_events_ = filled;
      r.depth_ = depth;
      if (next == filled) r.spill_.clear();
    }
  } write_back{r, next, filled, depth};
  const XmlEventView* const events = r.events_;

  for (;;) {
    if (next == filled) {
      builder.keep_text();  // the next read may move the bytes a text view shows
      r.spill_.clear();
      if (builder.in_record() != keep) [[unlikely]] {
        keep = !keep;
        set_keep_content(reader, keep);
      }
      next = 0;
      filled = 0;
      if (!read_event_views(reader, r.spill_, r.events_, RecordReader::kEventBatch, filled, r.events_decoder_, error,
                            true)) {
        if (!(r.options_.skip_bad_records && builder.in_record() && record_error(error))) {
          // With bad records skipped, an error that ends the input comes after the records
          // before it: they go out first.
          if (!r.options_.skip_bad_records || builder.batch().rows() == 0) return BatchStatus::Failed;
          r.pending_error_ = std::move(error);
          return BatchStatus::Complete;
        }
        // the reader counts a mismatched element as closed: so does the depth from here on
        depth = open_elements(reader);
        r.skip_record(error);
        continue;
      }
    }
    const XmlEventView& view = events[next++];
    const std::uint64_t d = depth;
    unsigned step = kNext;
    switch (view.kind) {
      case XmlEventKind::StartTag:
        depth = d + 1;
        step = start_tag(r, view, d, error);
        break;
      case XmlEventKind::EmptyTag:
        step = empty_tag(r, view, d, error);
        break;
      case XmlEventKind::EndTag:
        depth = d - 1;
        step = end_tag(r, d);
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (builder.in_record() && !take_text(r, view, error)) [[unlikely]] {
          if (!r.options_.skip_bad_records) return BatchStatus::Failed;
          r.skip_record(error);
        }
        break;
      case XmlEventKind::EndOfInput:
        r.input_end_ = builder.in_record()    ? InputEnd::InsideRecord
                       : open_elements(reader) ? InputEnd::InsideDocument
                                               : InputEnd::Closed;
        return BatchStatus::EndOfInput;
      case XmlEventKind::Comment:
      case XmlEventKind::Declaration:
      case XmlEventKind::ProcessingInstruction:
      case XmlEventKind::DocType:
        break;
    }
    if (step == kNext) [[likely]] continue;
    if (step & kStopped) [[unlikely]] {
      depth = d;
      r.stop_part(next - 1, filled);
      return BatchStatus::EndOfInput;
    }
    if (step & kLimit) [[unlikely]] r.abandon_record(error);
    if (step & (kLimit | kFailed)) [[unlikely]] {
      if (!r.options_.skip_bad_records) return BatchStatus::Failed;
      if (builder.in_record()) {
        r.skip_record(error);
      } else {
        r.keep_bad_record(std::move(error));  // abandoned at its limit already
      }
      continue;
    }
    if (builder.batch().rows() >= limit) return BatchStatus::Complete;
  }
}

namespace {

template <bool Named, bool Path, bool Attributes>
RecordReader::Loop loop_bounded(bool bounded) {
  return bounded ? &RecordLoop<LoopPolicy<Named, Path, Attributes, true>>::run
                 : &RecordLoop<LoopPolicy<Named, Path, Attributes, false>>::run;
}

template <bool Named, bool Path>
RecordReader::Loop loop_with(const ReadOptions& options) {
  const bool bounded = options.end != UINT64_MAX;
  return options.attributes ? loop_bounded<Named, Path, true>(bounded) : loop_bounded<Named, Path, false>(bounded);
}

}  // namespace

RecordReader::Loop RecordReader::loop_for(const ReadOptions& options) {
  if (options.record.nested()) return loop_with<true, true>(options);
  return options.record.empty() ? loop_with<false, false>(options) : loop_with<true, false>(options);
}

}  // namespace kestrabel::records
