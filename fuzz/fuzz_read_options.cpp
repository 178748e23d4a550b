// The package reader's options end to end: record names, attributes, columns, bad records
// skipped, and a file read apart in consecutive parts. One document is read whole and in parts
// at the chosen cuts, each part from its start and, where it does not follow the part before, again
// from where that one stopped in its state (as the package's checked ranges do); together the
// parts must give the whole read's rows, first error and bad records. A projection must be the
// whole rows cut to its columns, the record count must agree with the rows, and skipping bad
// records must keep what a plain read gives up to its first error.
//
// Input: five bytes of choices, then two bytes for each cut, then the document.
//   [0] bit 0 attributes, 1 skip_bad_records, 2 columns, 3 large offsets, 4-6 batch_rows (7: the
//       largest), 7 the portable scan
//   [1] the record name: 0 none, else one of the element names the document uses
//   [2] the columns: a mask over the first eight candidate names; [3] bits 0-2 rotate them,
//       bit 3 adds a column no record has, bits 4-5 the read size (unlimited, 8192, 500, 61)
//   [4] bits 0-2 the number of cuts, each then a little-endian offset modulo the document's size;
//       bit 3 a record's own text as a field, bit 4 the record name as a path of two names
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "records/record_reader.hpp"
#include "xml/tag_search.hpp"

using namespace kestrabel::xml;
using namespace kestrabel::records;

namespace {

using Row = std::vector<std::pair<std::string, std::string>>;  // present values, by name

struct Fault {
  std::string text;
  std::uint64_t offset = XmlStreamError::kNoOffset;
  bool operator==(const Fault&) const = default;
};

Fault fault_of(const XmlStreamError& error) { return {error.text(), error.offset()}; }

// What one reading gave, as the package sees it: the rows of the batches before the first
// failing call, that failure, the bad records left out, and how the part handed over.
struct Read {
  bool opened = true;
  std::vector<Row> rows;
  std::optional<Fault> error;
  std::vector<Fault> bad;
  bool bad_cut = false;  // more bad records fell in one batch than the reader keeps
  std::uint64_t bad_count = 0;
  PartHandover handover;
  std::optional<InputEnd> end;
};

struct Knobs {
  std::uint64_t batch_rows = 1;
  std::size_t read_bytes = SIZE_MAX;
  bool portable = false;
};

void take_rows(RecordReader& reader, const ReadOptions& options, Read& out) {
  TakenBatch taken = reader.take_batch();
  const std::uint64_t rows = taken.rows;
  if (options.columns) {
    FUZZ_CHECK(taken.columns.size() == options.columns->size(), "a projection with other columns");
    for (std::size_t i = 0; i < taken.columns.size(); ++i) {
      FUZZ_CHECK(taken.columns[i].name() == (*options.columns)[i], "a projection's columns out of order");
    }
  }
  const std::size_t first = out.rows.size();
  out.rows.resize(first + rows);
  for (std::size_t c = 0; c < taken.columns.size(); ++c) {
    const StringColumn& column = taken.columns[c];
    FUZZ_CHECK(column.length() == rows, "batch is not rectangular");
    for (std::size_t k = 0; k < c; ++k) FUZZ_CHECK(taken.columns[k].name() != column.name(), "a column twice");
    for (std::uint64_t r = 0; r < rows; ++r) {
      if (column.present(r)) out.rows[first + r].emplace_back(column.name(), std::string(column.value(r)));
    }
  }
  for (std::size_t r = first; r < out.rows.size(); ++r) std::sort(out.rows[r].begin(), out.rows[r].end());
}

void take_bad(RecordReader& reader, Read& out) {
  const std::uint64_t before = out.bad_count;
  std::vector<XmlStreamError> bad = reader.take_bad_records();
  out.bad_count = reader.bad_record_count();
  FUZZ_CHECK(bad.size() <= RecordReader::kKeptBadRecords && bad.size() <= out.bad_count - before,
             "more bad records kept than left out");
  if (bad.size() < out.bad_count - before) out.bad_cut = true;
  for (const XmlStreamError& e : bad) {
    FUZZ_CHECK(!e.text().empty(), "a bad record without text");
    out.bad.push_back(fault_of(e));
  }
}

// Reads `path` with `options` as the package's batch iterator does: until a failure or a call
// that gives no rows.
Read read_with(const std::string& path, const ReadOptions& options, const Knobs& knobs, std::size_t max_calls) {
  Read out;
  XmlStreamError error;
  std::unique_ptr<RecordReader> reader = RecordReader::open(path, knobs.batch_rows, options, error);
  if (!reader) {
    FUZZ_CHECK(!error.text().empty(), "an open failure without text");
    out.opened = false;
    out.error = fault_of(error);
    return out;
  }
  limit_reads(reader->xml_reader(), knobs.read_bytes);
  if (knobs.portable) use_portable_scan(reader->xml_reader());
  for (std::size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls <= max_calls, "read_batch does not reach the end");
    XmlStreamError e;
    const BatchStatus status = reader->read_batch(e);
    take_bad(*reader, out);
    if (!options.skip_bad_records) FUZZ_CHECK(out.bad_count == 0, "bad records while none are skipped");
    if (status == BatchStatus::Failed) {
      FUZZ_CHECK(!e.text().empty(), "a failure without text");
      out.error = fault_of(e);
      break;
    }
    const std::uint64_t rows = reader->batch().rows();
    if (status == BatchStatus::Complete && !options.skip_bad_records) {
      FUZZ_CHECK(rows == std::max<std::uint64_t>(knobs.batch_rows, 1), "a complete batch of the wrong size");
    }
    if (rows == 0) break;
    take_rows(*reader, options, out);
  }
  out.handover = reader->handover();
  out.end = reader->input_end();
  PartHandover back;
  FUZZ_CHECK(parse_handover(handover_bytes(out.handover), back) && back == out.handover,
             "the hand-over does not survive its bytes");
  return out;
}

std::string describe(const std::optional<Fault>& f) {
  return f ? f->text + " @" + std::to_string(f->offset) : std::string("(none)");
}

// With KK_FUZZ_SHOW set in the environment, every read is shown, to follow a finding.
void show(const Read& read, const char* what, std::uint64_t start, std::uint64_t end) {
  static const bool on = std::getenv("KK_FUZZ_SHOW") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "%s [%llu, %llu): %zu rows, error %s, %llu bad:", what, static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end), read.rows.size(), describe(read.error).c_str(),
               static_cast<unsigned long long>(read.bad_count));
  for (const Fault& f : read.bad) std::fprintf(stderr, " {%s @%llu}", f.text.c_str(), static_cast<unsigned long long>(f.offset));
  const PartHandover& h = read.handover;
  std::fprintf(stderr, "; began at %llu (%s), stopped at %s, %zu open\n", static_cast<unsigned long long>(h.start),
               h.start_state ? "in a state" : "no state", h.stop ? std::to_string(*h.stop).c_str() : "-",
               h.stop_state.open.size());
  for (const Row& row : read.rows) {
    std::fprintf(stderr, "  row");
    for (const auto& [name, value] : row) std::fprintf(stderr, " %s=%s", name.c_str(), value.c_str());
    std::fprintf(stderr, "\n");
  }
}

bool is_prefix(const std::vector<Row>& shorter, const std::vector<Row>& longer) {
  return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// The same rows (exactly, or up to the batch that failed where batches differ), error and bad
// records.
void check_same(const Read& want, const Read& got, bool exact_rows, const char* what) {
  FUZZ_CHECK(got.error == want.error, "%s: error %s, expected %s", what, describe(got.error).c_str(),
             describe(want.error).c_str());
  FUZZ_CHECK(got.bad_count == want.bad_count, "%s: %llu bad records, expected %llu", what,
             static_cast<unsigned long long>(got.bad_count), static_cast<unsigned long long>(want.bad_count));
  if (!got.bad_cut && !want.bad_cut) FUZZ_CHECK(got.bad == want.bad, "%s: bad records differ", what);
  if (exact_rows || !want.error) {
    FUZZ_CHECK(got.rows == want.rows, "%s: %zu rows, expected %zu (or they differ)", what, got.rows.size(),
               want.rows.size());
  } else {
    FUZZ_CHECK(is_prefix(got.rows, want.rows) || is_prefix(want.rows, got.rows),
               "%s: rows before the error differ", what);
  }
}

// A part read again from where the one before stopped gives the same read as a piece: from a
// file of only the bytes from there on (as a remote range is fetched), in the same state.
void check_piece(const Read& local, std::string_view doc, ReadOptions options, const Knobs& knobs,
                 std::size_t max_calls) {
  static kkfuzz::MemFile piece_file;
  const std::string& piece_path = piece_file.write(doc.substr(options.start));
  options.piece = true;
  const Read piece = read_with(piece_path, options, knobs, max_calls);
  FUZZ_CHECK(piece.opened == local.opened, "a piece opens where the local part does not, or the other way");
  check_same(local, piece, true, "as a piece");
  FUZZ_CHECK(piece.handover == local.handover, "a piece hands over otherwise than the local part");
  FUZZ_CHECK(piece.end == local.end, "a piece's input ends otherwise than the local part's");
}

// The document read in the parts [cuts[i], cuts[i+1]) in order, each kept only where it goes on
// from the part before, else read again from where that one stopped, in its state; the first
// error ends it.
Read read_in_parts(const std::string& path, std::string_view doc, ReadOptions options, const Knobs& knobs,
                   const std::vector<std::uint64_t>& cuts, std::size_t max_calls) {
  Read all;
  std::optional<Read> previous;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (previous && !previous->handover.stop) break;  // it read to the end of the input
    ReadOptions part = options;
    part.start = cuts[i];
    part.end = i + 1 < cuts.size() ? cuts[i + 1] : UINT64_MAX;
    Read read = read_with(path, part, knobs, max_calls);
    show(read, "part", part.start, part.end);
    if (previous && read.opened && !previous->handover.hands_over_to(read.handover)) {
      part.start = *previous->handover.stop;
      part.state = previous->handover.stop_state;
      read = read_with(path, part, knobs, max_calls);
      show(read, "again", part.start, part.end);
      FUZZ_CHECK(!read.opened || previous->handover.hands_over_to(read.handover),
                 "a part begun where the one before stopped does not follow it");
      check_piece(read, doc, part, knobs, max_calls);
    }
    all.rows.insert(all.rows.end(), read.rows.begin(), read.rows.end());
    all.bad.insert(all.bad.end(), read.bad.begin(), read.bad.end());
    all.bad_cut = all.bad_cut || read.bad_cut;
    all.bad_count += read.bad_count;
    if (read.error) {
      all.error = read.error;
      break;
    }
    previous = std::move(read);
  }
  return all;
}

// Each row of `full` cut to `columns`.
void check_projection(const Read& full, const Read& projected, const std::vector<std::string>& columns) {
  FUZZ_CHECK(projected.error == full.error, "projection: error %s, expected %s", describe(projected.error).c_str(),
             describe(full.error).c_str());
  FUZZ_CHECK(projected.bad_count == full.bad_count && projected.bad == full.bad, "projection: bad records differ");
  FUZZ_CHECK(projected.rows.size() == full.rows.size(), "projection: %zu rows, expected %zu", projected.rows.size(),
             full.rows.size());
  for (std::size_t r = 0; r < full.rows.size(); ++r) {
    Row cut;
    for (const auto& cell : full.rows[r]) {
      if (std::find(columns.begin(), columns.end(), cell.first) != columns.end()) cut.push_back(cell);
    }
    FUZZ_CHECK(projected.rows[r] == cut, "projection: row %zu is not the row cut to the columns", r);
  }
}

// Where the reader reports no error, its rows (and those left out) are the records counted.
void check_count(const std::string& path, const RecordPath& record, const Read& whole, bool skip) {
  if (whole.error) return;
  XmlStreamError error;
  XmlReaderPtr reader = open_xml_reader(path, error);
  FUZZ_CHECK(reader != nullptr, "open failed");
  RecordCount counted;
  const bool ok = count_records(*reader, record, counted, error);
  if (!ok) {
    // skipping bad records goes on past ill-formed markup in a record, where counting stops
    FUZZ_CHECK(skip && whole.bad_count > 0, "counting fails where reading does not: %s", error.text().c_str());
    return;
  }
  // a record left out that the input ends inside is no record the count sees
  const bool open_bad = skip && whole.bad_count > 0 && counted.end == InputEnd::InsideRecord &&
                        whole.end == InputEnd::InsideDocument;
  FUZZ_CHECK(counted.count == whole.rows.size() + whole.bad_count - open_bad,
             "%llu records counted, %zu rows + %llu left out", static_cast<unsigned long long>(counted.count),
             whole.rows.size(), static_cast<unsigned long long>(whole.bad_count));
  FUZZ_CHECK(open_bad || (whole.end && *whole.end == counted.end), "the input end differs from the count's");
}

// Skipping bad records keeps what a plain read gives: the same rows up to its error, which is the
// first record left out, or else the error that ends both.
void check_skipping(const Read& plain, const Read& skipping) {
  if (!plain.error) {
    FUZZ_CHECK(skipping.bad_count == 0 && !skipping.error && skipping.rows == plain.rows,
               "skipping bad records changes a read without errors");
    return;
  }
  if (skipping.bad_count > 0) {
    FUZZ_CHECK(!skipping.bad.empty() && skipping.bad.front() == *plain.error,
               "the first record left out is %s, the plain read's error %s",
               skipping.bad.empty() ? "(none)" : describe(skipping.bad.front()).c_str(),
               describe(plain.error).c_str());
    FUZZ_CHECK(is_prefix(plain.rows, skipping.rows), "skipping bad records loses rows before the first");
  } else {
    FUZZ_CHECK(skipping.error == plain.error, "skipping: error %s, the plain read's %s",
               describe(skipping.error).c_str(), describe(plain.error).c_str());
    FUZZ_CHECK(skipping.rows == plain.rows, "skipping: %zu rows, the plain read's %zu", skipping.rows.size(),
               plain.rows.size());
  }
}

// The local names of the elements the document uses, in order of first use (at most 16).
std::vector<std::string> element_names(std::string_view doc) {
  std::vector<std::string> names;
  for (std::size_t at = doc.find('<'); at != std::string_view::npos && names.size() < 16; at = doc.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < doc.size() && std::string_view(" \t\r\n/>=<\"'?!").find(doc[end]) == std::string_view::npos) ++end;
    std::string_view name = doc.substr(at + 1, end - at - 1);
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> chosen_columns(const Read& full, const std::vector<std::string>& elements,
                                        std::uint8_t mask, std::uint8_t more) {
  std::vector<std::string> candidates;
  const auto add = [&candidates](const std::string& name) {
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(name);
  };
  for (const Row& row : full.rows) {
    for (const auto& cell : row) add(cell.first);
  }
  for (const std::string& name : elements) add(name);
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < candidates.size() && i < 8; ++i) {
    if (mask & (1u << i)) columns.push_back(candidates[i]);
  }
  if (!columns.empty()) std::rotate(columns.begin(), columns.begin() + (more & 7) % columns.size(), columns.end());
  if (more & 8) columns.emplace_back("no such column");
  return columns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kChoices = 5;
  if (size < kChoices) return 0;
  const std::size_t cut_count = data[4] & 7;
  const std::size_t head = kChoices + 2 * cut_count;
  if (size < head) return 0;
  const std::string doc(reinterpret_cast<const char*>(data + head), size - head);
  static kkfuzz::MemFile file;
  const std::string& path = file.write(doc);

  ReadOptions options;
  options.attributes = data[0] & 1;
  options.skip_bad_records = data[0] & 2;
  options.large_offsets = data[0] & 8;
  const std::vector<std::string> elements = element_names(doc);
  if (data[1] != 0 && !elements.empty()) {
    // One name, or (data[4] & 16) a path of two: the parent's name is any other element's.
    std::string record = elements[(data[1] - 1) % elements.size()];
    if ((data[4] & 16) != 0) record = elements[data[1] % elements.size()] + "/" + record;
    if (!RecordPath::parse(record, options.record)) options.record = RecordPath();  // a name with ':'
  }
  options.record_text = (data[4] & 8) != 0;
  Knobs knobs;
  knobs.batch_rows = ((data[0] >> 4) & 7) == 7 ? std::numeric_limits<std::uint64_t>::max() : (data[0] >> 4) & 7;
  constexpr std::size_t kReadBytes[] = {SIZE_MAX, 8192, 500, 61};
  knobs.read_bytes = kReadBytes[(data[3] >> 4) & 3];
  knobs.portable = data[0] & 128;
  const std::size_t max_calls = doc.size() + 4;

  const Read whole = read_with(path, options, knobs, max_calls);
  show(whole, "whole", 0, UINT64_MAX);
  FUZZ_CHECK(whole.opened, "open failed: %s", describe(whole.error).c_str());
  check_count(path, options.record, whole, options.skip_bad_records);
  if (options.skip_bad_records) {
    ReadOptions plain = options;
    plain.skip_bad_records = false;
    Knobs one = knobs;
    one.batch_rows = 1;  // every row before the error comes out
    check_skipping(read_with(path, plain, one, max_calls), whole);
  }
  Read want = whole;
  if (data[0] & 4) {
    options.columns = chosen_columns(whole, elements, data[2], data[3]);
    want = read_with(path, options, knobs, max_calls);
    show(want, "projected", 0, UINT64_MAX);
    check_projection(whole, want, *options.columns);
  }

  bool utf16 = false;
  XmlStreamError error;
  FUZZ_CHECK(starts_as_utf16(path, utf16, error), "cannot look at the document's start");
  if (utf16 || doc.empty()) return 0;  // not cut, as the package does not cut it
  std::vector<std::uint64_t> cuts{0};
  for (std::size_t i = 0; i < cut_count; ++i) {
    const std::uint64_t at = (data[kChoices + 2 * i] | (data[kChoices + 2 * i + 1] << 8)) % doc.size();
    if (at != 0) cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  if (cuts.size() < 2) return 0;
  const Read parts = read_in_parts(path, doc, options, knobs, cuts, max_calls);
  check_same(want, parts, options.skip_bad_records || knobs.batch_rows <= 1, "in parts");
  return 0;
}
