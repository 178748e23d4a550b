// The structural scan of the tokenizer, in two stages, each built once per CPU target and
// chosen at run time (every target gives the same results):
// 1. scan: for a whole buffer, bitmasks of the bytes that can end or shape a construct, one
//    64-bit word per 64-byte block (bit i of word b is byte 64*b + i);
// 2. walk: cutting text and plain tags from those masks, for callers that follow only the
//    structure (count_record_closings, count_named_closings) and for events shown in place
//    (read_event_views).
// Only plain data crosses between the reader and the per-target code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "xml/xml_events.hpp"

namespace kestrabel::xml {

// The read buffer. Large reads keep the system calls few; the buffer and its masks (half as
// much again) still sit in a core's second-level cache while the walk goes over them.
inline constexpr std::size_t kBufferBytes = 256 * 1024;
inline constexpr std::size_t kScanBlockBytes = 64;
// Mask words of a full buffer, and two more that stay zero, so a 64-bit window may start at
// any position up to the buffer's length.
inline constexpr std::size_t kMaskWords = kBufferBytes / kScanBlockBytes + 2;
// Bytes that stay writable past the end of the name store, so short names are copied and
// compared 16 bytes at a time.
inline constexpr std::size_t kSlack = 16;
// Bytes that stay readable past the end of a buffer fill: a whole window.
inline constexpr std::size_t kBufferSlack = 64;

// One buffer fill with its scan, in one block so that the walk reaches all of it from one
// base address.
struct ScanBuffer {
  std::uint64_t lt[kMaskWords];     // '<'
  std::uint64_t gt[kMaskWords];     // '>'
  std::uint64_t quote[kMaskWords];  // '"' or '\''
  std::uint64_t dquote[kMaskWords];  // '"'
  std::uint64_t space[kMaskWords];  // space, tab, line feed, carriage return
  // The fill. The two bytes after it are set to '!' by the scan, which stops the walk at a
  // '<' that ends the fill (or at the end itself); the rest of the slack is read, never used.
  unsigned char bytes[kBufferBytes + kBufferSlack];
};

// Fills the masks for bytes[0, len), len <= kBufferBytes: mask bits at or past len and the two
// words after the last used one are zero, and bytes[len] and bytes[len + 1] are '!'.
using StructuralScanFn = void (*)(ScanBuffer& buffer, std::size_t len);

// The reader's stack of open start-tag names: name i (from 1) begins at starts[i] (low bits)
// and ends where name i+1 begins, the innermost one at size; starts[0] is 0. A start entry
// carries kQuotedName when its name holds a quote or '>' (and so does starts[0]): the walk
// checks the end tags of the other names by bytes alone. bytes has kSlack writable bytes past
// bytes_cap.
inline constexpr std::size_t kQuotedName = std::size_t{1} << 63;

struct WalkNames {
  char* bytes;
  std::size_t* starts;
  std::size_t bytes_cap;
  std::size_t starts_cap;
  std::size_t size;
  std::size_t depth;
};

// Where the walk stands: the next unread byte.
struct WalkState {
  std::size_t pos;
};

// Receives events with their bytes in the buffer, as read_event_view delivers them while
// content is kept.
struct ViewOutput {
  XmlEventView* events;
  std::size_t capacity;
  std::size_t filled;
  // Leave out text of white space only (space, tab, line feed, carriage return) that stands
  // between two tags (see read_event_views).
  bool skip_blank = false;
};

// Counts the elements that close (an end tag, or an empty-element tag) while exactly one
// element stays open around them: the records.
struct RecordCount {
  std::uint64_t count;
};

// Counts the outermost elements whose local name (the raw name after its last ':') is
// `record` that close: the records chosen by name.
struct NamedCount {
  const char* record;
  std::size_t record_len;
  std::uint64_t count;
  std::size_t record_depth;  // the open elements while a record is open (itself included); 0 between records
};

// Walks from state.pos over text and tags that lie wholly in the buffer, with the same events,
// name-stack changes and counts as the reader's event loop, and stops before anything else
// (other markup, long tags, whatever reaches the buffer's end, every error, a start tag whose
// name the store has no room for) or when the output is full.
using CountWalkFn = void (*)(const ScanBuffer& buffer, std::size_t len, WalkNames& names, WalkState& state,
                            RecordCount& out);
using NamedCountWalkFn = void (*)(const ScanBuffer& buffer, std::size_t len, WalkNames& names, WalkState& state,
                                 NamedCount& out);
using ViewWalkFn = void (*)(const ScanBuffer& buffer, std::size_t len, WalkNames& names, WalkState& state,
                           ViewOutput& out);

struct StructuralKernels {
  StructuralScanFn scan;
  CountWalkFn walk_count;
  NamedCountWalkFn walk_named_count;
  ViewWalkFn walk_views;
};

// Plain C++ (64-bit words), for any CPU.
const StructuralKernels& portable_structural_kernels();

#if defined(__x86_64__) && !defined(KESTRABEL_PORTABLE_ONLY)
#define KESTRABEL_HAVE_AVX2_KERNELS 1
// Requires AVX2, BMI1, BMI2 and POPCNT.
const StructuralKernels& avx2_structural_kernels();
#endif

// The fastest kernels this CPU supports, chosen once per process.
const StructuralKernels& best_structural_kernels();

}  // namespace kestrabel::xml
