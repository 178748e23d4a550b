#include "records/record_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/field_text.hpp"
#include "xml/tag_search.hpp"

namespace kestrabel::records {

using namespace xml;

namespace {

// The document's start is usually short: small reads keep a part from reading a whole buffer
// of the records before it.
constexpr std::size_t kPrologReadBytes = 4096;

std::string_view raw_name(std::string_view bytes, std::size_t name_len) {
  return bytes.substr(0, std::min(name_len, bytes.size()));
}

std::string_view local_part(std::string_view raw) {
  const std::size_t colon = raw.rfind(':');
  return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
}

// What a part learns from the document's start: the reader's state in front of the first record
// start tag (with `record` the first element of that local name, else the first child of a
// top-level element), that tag's raw name, and where the document element begins.
struct DocumentStart {
  bool found = false;  // whether the document has a record
  ReadingState state;
  std::string record_name;
  std::uint64_t root_at = 0;
};

// Reads `reader` from its start up to the first record start tag. False at an error.
bool read_to_first_record(XmlReader& reader, const RecordPath& record, DocumentStart& start, XmlStreamError& error) {
  std::string spill;
  std::string_view bytes;
  XmlEvent event;
  std::vector<std::uint64_t> matched{0};  // by depth, as in the loop; its size is the depth + 1
  start.found = false;
  for (;;) {
    if (!read_event_view(reader, spill, event, bytes, error)) return false;
    const std::size_t depth = matched.size() - 1;
    switch (event.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        const std::string_view raw = raw_name(bytes, event.name_len);
        if (depth == 0 && start.root_at == 0) start.root_at = tag_offset(reader, bytes);
        if (record.empty() ? depth == 1 : record.selects(matched.back(), raw)) {
          start.state = reading_state(reader);
          if (event.kind == XmlEventKind::StartTag) start.state.open.pop_back();  // the record's own
          start.record_name.assign(raw);
          start.found = true;
          return true;
        }
        if (event.kind == XmlEventKind::StartTag) matched.push_back(record.matched(matched.back(), raw));
        break;
      }
      case XmlEventKind::EndTag:
        if (depth > 0) matched.pop_back();
        break;
      case XmlEventKind::EndOfInput:
        return true;
      default:
        break;
    }
  }
}

// count_named_closings for a nested path, which the structure alone does not show: the start
// tags' names come as views, the content is skipped.
bool count_path_closings(XmlReader& reader, const RecordPath& record, std::uint64_t& count, bool& inside,
                         XmlStreamError& error) {
  constexpr std::size_t kViews = 128;
  XmlEventView views[kViews];
  std::string spill;
  Encoding decoder = Encoding::Utf8;
  std::vector<std::uint64_t> matched{0};  // by depth outside records, as in the reading loop
  std::uint64_t depth = 0;
  std::uint64_t record_depth = 0;  // the open record's, 0 between records
  set_keep_content(reader, false);
  for (;;) {
    std::size_t filled = 0;
    spill.clear();
    if (!read_event_views(reader, spill, views, kViews, filled, decoder, error, true)) return false;
    for (std::size_t k = 0; k < filled; ++k) {
      const XmlEventView& view = views[k];
      const std::string_view raw = raw_name(view.bytes, view.name_len);
      switch (view.kind) {
        case XmlEventKind::StartTag:
          ++depth;
          if (record_depth != 0) break;
          if (record.selects(matched[depth - 1], raw)) {
            record_depth = depth;
          } else {
            if (matched.size() <= depth) matched.resize(depth + 1);
            matched[depth] = record.matched(matched[depth - 1], raw);
          }
          break;
        case XmlEventKind::EmptyTag:
          count += record_depth == 0 && record.selects(matched[depth], raw);
          break;
        case XmlEventKind::EndTag:
          if (depth == record_depth) {
            ++count;
            record_depth = 0;
          }
          --depth;
          break;
        case XmlEventKind::EndOfInput:
          inside = record_depth != 0;
          return true;
        default:
          break;
      }
    }
  }
}

}  // namespace

RecordReader::RecordReader(XmlReaderPtr reader, std::uint64_t batch_rows, ReadOptions options)
    : reader_(std::move(reader)), options_(std::move(options)), loop_(loop_for(options_)), batch_rows_(batch_rows) {
  spill_.reserve(4096);
  if (options_.record.nested()) matched_.assign(1, 0);  // nothing open yet
  if (options_.large_offsets) batch().set_small_limit(StringColumn::kAlwaysLarge);
  builder_.set_record_text(options_.record_text);
  builder_.set_count_losses(options_.count_losses);
}

RecordReader::~RecordReader() = default;

std::unique_ptr<RecordReader> RecordReader::open(const std::string& path, std::uint64_t batch_rows,
                                                 ReadOptions options, XmlStreamError& error) {
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (!reader) return nullptr;
  std::unique_ptr<RecordReader> opened(new RecordReader(std::move(reader), batch_rows, std::move(options)));
  if (!opened->begin_part(path, error)) return nullptr;
  return opened;
}



bool RecordReader::begin_part(const std::string& path, XmlStreamError& error) {
  if (options_.start == 0 && !options_.piece) return true;  // the part begins with the document itself
  bool utf16 = false;
  if (!options_.piece && !starts_as_utf16(path, utf16, error)) return false;
  if (utf16) {
    error = XmlStreamError::utf16_range();
    return false;
  }
  std::uint64_t at = options_.start;
  if (options_.state) {
    handover_.start_state = *options_.state;  // `start` is where the part before stopped
  } else {
    DocumentStart start;
    limit_reads(*reader_, kPrologReadBytes);
    const bool read = read_to_first_record(*reader_, options_.record, start, error);
    limit_reads(*reader_, SIZE_MAX);
    if (!read) return false;
    if (!start.found) {
      part_over_ = true;  // no record to begin at
      return true;
    }
    handover_.start_state = std::move(start.state);
    // No part begins before the document element: what stands before it (a DOCTYPE's internal
    // subset, a comment) is no record, whatever its text looks like.
    const std::string_view local =
        options_.record.empty() ? local_part(start.record_name) : std::string_view(options_.record.last());
    if (!find_start_tag(path, std::max(options_.start, start.root_at), local, at, error)) return false;
  }
  if (at == UINT64_MAX) {  // no record after the part's start: it reads to the end of input
    handover_.start_state.reset();
    part_over_ = true;
    return true;
  }
  if (at >= options_.end) {  // no record begins in the part: it stops where it begins
    handover_.start = at;
    handover_.stop = at;
    handover_.stop_state = *handover_.start_state;
    part_over_ = true;
    return true;
  }
  handover_.start = at;
  depth_ = handover_.start_state->open.size();
  if (options_.record.nested()) options_.record.match_open(handover_.start_state->open, matched_);
  if (options_.piece) {
    begin_reader_as(*reader_, at, *handover_.start_state);
    return true;
  }
  return restart_reader_at(*reader_, at, *handover_.start_state, error);
}

void RecordReader::stop_part(std::size_t at, std::size_t filled) {
  // The reader has gone on past the stopping tag to the last event read ahead: its open
  // elements are taken back to where the tag stands.
  ReadingState state = reading_state(*reader_);
  for (std::size_t k = filled; k-- > at;) {
    const XmlEventView& view = events_[k];
    if (view.kind == XmlEventKind::StartTag) {
      state.open.pop_back();
    } else if (view.kind == XmlEventKind::EndTag) {
      state.open.emplace_back(view.bytes);
    }
  }
  state.decoder = events_decoder_;
  handover_.stop = tag_offset(*reader_, events_[at].bytes);
  handover_.stop_state = std::move(state);
  part_over_ = true;
}

void RecordReader::skip_record(XmlStreamError& error) {
  builder_.abandon_record();
  skip_depth_ = record_depth_;  // records chosen by name skip to the end of this one
  record_depth_ = 0;
  keep_bad_record(std::move(error));
}

void RecordReader::keep_bad_record(XmlStreamError error) {
  ++bad_record_count_;
  if (bad_records_.size() < kKeptBadRecords) bad_records_.push_back(std::move(error));
}

void RecordReader::abandon_record(XmlStreamError& error) {
  const bool fields = builder_.over_limit() == RecordBuilder::Limit::Fields;
  error = XmlStreamError::record_limit(
      record_start_, fields ? "more than " + std::to_string(RecordBuilder::kMaxRecordFields) +
                                  " fields (the limit for one record)"
                            : "more than " + std::to_string(RecordBuilder::kMaxRecordNameBytes >> 20) +
                                  " MiB of field names (the limit for one record)");
  error.at(record_start_);
  builder_.abandon_record();
  skip_depth_ = record_depth_;  // records chosen by name skip to the end of this one
  record_depth_ = 0;
}

TakenBatch RecordReader::take_batch() {
  TakenBatch taken = batch().take_batch();
  if (options_.columns) project_columns(taken, *options_.columns, batch().small_limit());
  return taken;
}

bool count_records(XmlReader& reader, const RecordPath& record, RecordCount& out, XmlStreamError& error) {
  std::uint64_t count = 0;
  bool inside = false;
  if (record.empty()) {
    if (!count_record_closings(reader, count, error)) return false;
    inside = open_elements(reader) >= 2;
  } else if (record.nested() ? !count_path_closings(reader, record, count, inside, error)
                             : !count_named_closings(reader, record.last(), count, inside, error)) {
    return false;
  }
  out.count = count;
  out.end = inside ? InputEnd::InsideRecord : open_elements(reader) > 0 ? InputEnd::InsideDocument : InputEnd::Closed;
  return true;
}

std::vector<std::uint64_t> part_starts(const std::string& path, const RecordPath& record,
                                       const std::vector<std::uint64_t>& from, XmlStreamError& error) {
  std::vector<std::uint64_t> starts;
  bool utf16 = false;
  if (!starts_as_utf16(path, utf16, error) || utf16) return starts;
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (!reader) return starts;
  DocumentStart start;
  if (!read_to_first_record(*reader, record, start, error) || !start.found) return starts;
  reader.reset();
  const std::string local(record.empty() ? local_part(start.record_name) : record.last());
  for (const std::uint64_t offset : from) {
    std::uint64_t at = UINT64_MAX;
    if (!find_start_tag(path, std::max(offset, start.root_at), local, at, error)) {
      starts.clear();
      return starts;
    }
    starts.push_back(at);
  }
  return starts;
}

}  // namespace kestrabel::records
