// One open XML source: the file, a large read buffer and a pull tokenizer with fixed
// settings. It delivers one event at a time; it touches no Python object and may run without
// the interpreter lock. One reader is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xml/encoding.hpp"
#include "xml/xml_error.hpp"
#include "xml/reading_state.hpp"
#include "xml/xml_events.hpp"

namespace kestrabel::xml {

class XmlReader;

// Destroys a reader (closes its file); lets owners hold a reader where the class is incomplete.
struct XmlReaderDeleter {
  void operator()(XmlReader* reader) const;
};
using XmlReaderPtr = std::unique_ptr<XmlReader, XmlReaderDeleter>;

// Opens `path` read-only (exactly as given) and sets up the reader with the UTF-8 decoder.
// Returns null with `error` set (variant Io) on failure.
XmlReaderPtr open_xml_reader(const std::string& path, XmlStreamError& error);

// Reads the next event. Its bytes are appended to `event_buffer`, which the caller empties
// (clear(), capacity kept) after handling each event. Returns false with `error` set (variant
// Xml) on failure. After an ill-formed end tag or document type declaration the next call goes
// on with the next construct (a mismatched end tag closes the innermost element); after a read
// or syntax error every call reports end of input, as it does once the input has ended.
bool read_event(XmlReader& reader, std::string& event_buffer, XmlEvent& event, XmlStreamError& error);

// Reads the next event as read_event does, with the same kinds, state changes and errors, and
// sets `bytes` to the bytes read_event would have appended, without copying them where the
// event lies in one buffer fill: they then point into the reader's buffer, otherwise into
// `spill` (overwritten). They stay valid until the next call on the reader.
bool read_event_view(XmlReader& reader, std::string& spill, XmlEvent& event, std::string_view& bytes,
                     XmlStreamError& error);

// Reads events as read_event_view does, several at once where they are cut from the buffer
// alone: stores up to `capacity` (at least 2) of them in `events`, `filled` their number (at
// least 1 unless it fails) and `decoder` the text decoder of them all. Every view stays valid
// until the next call on the reader; at most one event, the only one of its call, is in
// `spill`. Events cut from the buffer come with their content whether or not content is kept
// (it costs nothing there), so a caller may handle them after its need has changed; the one
// event read the general way follows set_keep_content. Returns false with `error` set (and
// nothing filled) where read_event fails. With `skip_blank`, text of white space only that the
// walk finds between two tags (start, end or empty-element tags) may be left out: such text
// never becomes a value, since it either follows or precedes a child element or is all of a
// leaf's text, which trims to nothing.
bool read_event_views(XmlReader& reader, std::string& spill, XmlEventView* events, std::size_t capacity,
                      std::size_t& filled, Encoding& decoder, XmlStreamError& error, bool skip_blank = false);

// Whether read_event delivers the bytes of text, CDATA sections, comments and document type
// declarations (at first it does). A caller that will not use them (content outside any record)
// turns this off: such a run is then skipped in bounded memory however long it is, and its
// events come with at most one buffer fill of bytes.
void set_keep_content(XmlReader& reader, bool keep);

// Reads to the end of input, following only the structure (no text decoded or copied), and counts the elements that close (by an end
// tag, or as an empty-element tag) while exactly one element stays open around them.
// Returns false at the first error, leaving `count` alone.
bool count_record_closings(XmlReader& reader, std::uint64_t& count, XmlStreamError& error);

// The reader's state after the events it has delivered (see ReadingState).
ReadingState reading_state(const XmlReader& reader);

// Makes `reader` go on at byte `offset` of its file in `state`, as if the bytes before it had
// been read and left it so; what it read before is dropped. Returns false with `error` set
// (variant Io) if the file cannot seek.
bool restart_reader_at(XmlReader& reader, std::uint64_t offset, const ReadingState& state, XmlStreamError& error);

// Makes a `reader` that has read nothing take its input as the bytes of a file from `offset`
// on (a piece fetched apart), read from there in `state`: its offsets are the file's.
void begin_reader_as(XmlReader& reader, std::uint64_t offset, const ReadingState& state);

// The file offset of the '<' of a start or empty-element tag whose bytes the last call of
// read_event_view or read_event_views on `reader` showed.
std::uint64_t tag_offset(const XmlReader& reader, std::string_view bytes);

// count_record_closings for the records chosen by name: counts the outermost elements whose
// local name is `record` that close; `inside` tells whether one was open at the end of input.
bool count_named_closings(XmlReader& reader, std::string_view record, std::uint64_t& count, bool& inside,
                          XmlStreamError& error);

// The number of elements open after the events `reader` has delivered.
std::size_t open_elements(const XmlReader& reader);

// The file offset of the first of `bytes`, which the last call of read_event_view or
// read_event_views on `reader` showed (for an event read the general way: where it began).
std::uint64_t view_offset(const XmlReader& reader, std::string_view bytes);

// How many bytes past the end of `bytes`, which the last call of read_event_view or
// read_event_views on `reader` showed, may be read (their values are of no meaning): the
// buffer's slack where they lie in the reader's buffer, else 0.
std::size_t readable_after(const XmlReader& reader, std::string_view bytes);

// Makes `reader` use the portable structural scan instead of the one chosen for this CPU, so
// tests can check that both give the same events.
void use_portable_scan(XmlReader& reader);

// Makes every read() of `reader` ask for at most `bytes` (SIZE_MAX: no limit), so tests can
// place read boundaries anywhere in a document and a short read can stay short.
void limit_reads(XmlReader& reader, std::size_t bytes);

}  // namespace kestrabel::xml
