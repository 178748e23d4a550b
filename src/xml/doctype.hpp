// The end of a document type declaration, found by a scanner that can stop at the end of one
// buffer fill and go on with the next.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrabel::xml {

// Fed the bytes after "<!DOCTYPE", piece by piece, finds its own '>', which may not stand in a
// quoted literal or inside the internal subset "[...]"; inside the subset, quotes, comments and
// instructions are skipped as units so a '>', ']' or quote in them changes nothing. Byte-wise:
// declarations are rare.
class DoctypeScanner {
 public:
  // The offset in p[0, n) of the closing '>', or n when the declaration goes on past the piece
  // (the next call continues where this one stopped).
  std::size_t scan(const unsigned char* p, std::size_t n);

  // Whether a byte other than white space came before the closing '>' (or so far): a
  // declaration without one names no document type.
  bool named() const { return named_; }

 private:
  enum class State { Outside, OutsideQuoted, Subset, SubsetQuoted, SubsetComment, SubsetInstruction };

  // One byte inside the subset or one of its units.
  void step_subset(unsigned char c);

  State state_ = State::Outside;
  unsigned char quote_ = 0;
  std::size_t depth_ = 0;     // nesting of '[' in the subset
  std::size_t run_ = 0;       // content bytes of the current subset comment or instruction
  std::uint32_t recent_ = 0;  // the last three bytes before the current one
  bool named_ = false;
};

}  // namespace kestrabel::xml
