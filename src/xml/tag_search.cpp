#include "xml/tag_search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool find_start_tag(const std::string& path, std::uint64_t from, std::string_view local, std::uint64_t& found,
                    XmlStreamError& error) {
  found = UINT64_MAX;
  Fd file{open_input(path, error)};
  if (file.fd < 0) return false;
  // window holds the bytes from offset `base`; a '<' whose name may run past the end waits for more.
  std::vector<unsigned char> window;
  std::uint64_t base = from;
  std::uint64_t next = from;
  bool eof = false;
  std::size_t scan = 0;
  while (true) {
    if (!eof) {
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
    }
    const unsigned char* b = window.data();
    const std::size_t len = window.size();
    std::size_t keep_from = len;  // the first byte still needed next round
    while (scan < len) {
      const void* lt = std::memchr(b + scan, '<', len - scan);
      if (lt == nullptr) {
        scan = len;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(lt) - b);
      std::size_t end = at + 1;
      while (end < len && !ends_tag_name(b[end]) && b[end] != '<') ++end;
      if (end == len && !eof) {
        keep_from = at;  // the name may go on in the next chunk
        break;
      }
      const std::string_view name(reinterpret_cast<const char*>(b + at + 1), end - at - 1);
      if (end < len && b[end] != '<' && has_local_name(name, local)) {
        found = base + at;
        return true;
      }
      scan = at + 1;
    }
    if (eof && keep_from == len) return true;
    if (eof) {  // a name cut off by the end of the file begins no tag
      return true;
    }
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep_from));
    base += keep_from;
    scan = 0;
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
