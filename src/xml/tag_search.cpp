#include "xml/tag_search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "xml/encoding_sniff.hpp"
#include "xml/input_source.hpp"

namespace kestrabel::xml {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

inline bool ends_tag_name(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>'; }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool has_local_name(std::string_view raw, std::string_view local) {
  if (raw.size() < local.size() || raw.substr(raw.size() - local.size()) != local) return false;
  if (raw.size() == local.size()) return true;
  // A longer raw name matches only as `prefix:local`, and only if no later ':' cuts it.
  return raw[raw.size() - local.size() - 1] == ':' && local.find(':') == std::string_view::npos;
}

namespace {

// The markup a cut skips: what lies between these openings and their closings is no tag.
struct Skipped {
  std::string_view open;
  std::string_view close;
};
constexpr Skipped kSkipped[] = {{"<?", "?>"}, {"<!--", "-->"}, {"<![CDATA[", "]]>"}};

// Scans `window` from `scan` for a start tag of `local` (see find_start_tag), skipping
// processing instructions, comments and CDATA sections; `closing` is the closing of the one
// being skipped (empty: none). Returns the tag's position in the window, or npos, with `scan`
// at the first byte still to look at and `keep` at the first byte that must stay for the next
// chunk (a construct's opening or a name cut off by the chunk's end); at the end of input
// nothing is kept.
std::size_t scan_window(const std::vector<unsigned char>& window, bool eof, std::string_view local,
                        std::size_t& scan, std::size_t& keep, std::string_view& closing) {
  const char* const b = reinterpret_cast<const char*>(window.data());
  const std::string_view all(b, window.size());
  keep = window.size();
  while (scan < all.size()) {
    if (!closing.empty()) {
      const std::size_t end = all.find(closing, scan);
      if (end == std::string_view::npos) {
        // the closing may straddle the chunks: its first bytes stay
        scan = all.size() >= closing.size() ? std::max(scan, all.size() - closing.size() + 1) : scan;
        keep = scan;
        return std::string_view::npos;
      }
      scan = end + closing.size();
      closing = {};
      continue;
    }
    const std::size_t at = all.find('<', scan);
    if (at == std::string_view::npos) {
      scan = all.size();
      return std::string_view::npos;
    }
    const std::string_view rest = all.substr(at);
    bool opened = false;
    bool undecided = false;
    for (const Skipped& s : kSkipped) {
      if (rest.starts_with(s.open)) {
        closing = s.close;
        scan = at + s.open.size();
        opened = true;
        break;
      }
      if (!eof && rest.size() < s.open.size() && s.open.starts_with(rest)) undecided = true;
    }
    if (opened) continue;
    std::size_t end = at + 1;
    while (end < all.size() && !ends_tag_name(static_cast<unsigned char>(all[end])) && all[end] != '<') ++end;
    if (undecided || (end == all.size() && !eof)) {
      keep = at;  // an opening or a name that may go on in the next chunk
      scan = at;
      return std::string_view::npos;
    }
    if (end < all.size() && all[end] != '<' && has_local_name(all.substr(at + 1, end - at - 1), local)) return at;
    scan = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool find_start_tag(const std::string& path, std::uint64_t from, std::string_view local, std::uint64_t& found,
                    XmlStreamError& error) {
  found = UINT64_MAX;
  Fd file{open_input(path, error)};
  if (file.fd < 0) return false;
  // window holds the bytes from offset `base`.
  std::vector<unsigned char> window;
  std::uint64_t base = from;
  std::uint64_t next = from;
  std::size_t scan = 0;
  std::string_view closing;
  for (bool eof = false;;) {
    const std::size_t have = window.size();
    window.resize(have + kChunk);
    ssize_t n;
    do {
      n = ::pread(file.fd, window.data() + have, kChunk, static_cast<off_t>(next));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = XmlStreamError::read_failed(errno);
      return false;
    }
    window.resize(have + static_cast<std::size_t>(n));
    next += static_cast<std::uint64_t>(n);
    eof = n == 0;
    std::size_t keep = 0;
    const std::size_t at = scan_window(window, eof, local, scan, keep, closing);
    if (at != std::string_view::npos) {
      found = base + at;
      return true;
    }
    if (eof) return true;  // a name cut off by the end of the file begins no tag
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep));
    base += keep;
    scan -= keep;
  }
}

bool starts_as_utf16(const std::string& path, bool& utf16, XmlStreamError& error) {
  Fd file{open_input(path, error)};
  if (file.fd < 0) return false;
  unsigned char head[4] = {};
  std::size_t len = 0;
  while (len < sizeof head) {
    const ssize_t n = ::pread(file.fd, head + len, sizeof head - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = XmlStreamError::read_failed(errno);
      return false;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  const Encoding decoder = sniff_byte_order(head, len).decoder;
  utf16 = decoder == Encoding::Utf16Le || decoder == Encoding::Utf16Be;
  return true;
}

}  // namespace kestrabel::xml
