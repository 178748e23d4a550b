/*
 * Walks a document type declaration byte by byte, handling text outside the subset in scan and
 * passing the rest to step_subset. State, quote, depth and recent bytes live in the object, so a
 * construct may be split between pieces. Pieces must arrive in order, without gaps or repeats.
 */
#include "xml/doctype.hpp"

#include "xml/skim_bits.hpp"

namespace kestrabel::xml {

std::size_t DoctypeScanner::scan(const unsigned char* p, std::size_t n) {
  for (std::size_t q = 0; q < n; ++q) {
    const unsigned char c = p[q];
    switch (state_) {
      case State::Outside:
        if (c == '>') return q;
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = State::OutsideQuoted;
        } else if (c == '[') {
          depth_ = 1;
          state_ = State::Subset;
        }
        break;
      case State::OutsideQuoted:
        if (c == quote_) state_ = State::Outside;
        break;
      default:
        step_subset(c);
        break;
    }
    // Runs after the return for the closing '>', so that byte never counts as a name.
    named_ = named_ || !is_space(c);
    recent_ = ((recent_ << 8) | c) & 0xFFFFFF;
  }
  return n;
}

void DoctypeScanner::step_subset(unsigned char c) {
  constexpr std::uint32_t kCommentOpen = ('<' << 16) | ('!' << 8) | '-';  // then a '-'
  switch (state_) {
    case State::Subset:
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::SubsetQuoted;
      } else if (c == '[') {
        ++depth_;
      } else if (c == ']') {
        // In "[<![INCLUDE[x]]>]" depth_ goes 1, 2, 3, then 2, 1, and 0 at the last ']'.
        if (--depth_ == 0) state_ = State::Outside;
      } else if (c == '-' && recent_ == kCommentOpen) {
        run_ = 0;
        state_ = State::SubsetComment;
      } else if (c == '?' && (recent_ & 0xFF) == '<') {
        run_ = 0;
        state_ = State::SubsetInstruction;
      }
      break;
    case State::SubsetQuoted:
      if (c == quote_) state_ = State::Subset;
      break;
    case State::SubsetComment:
      // The count stops the opening dashes from also closing: "<!-->" stays open, "<!---->" ends.
      if (c == '>' && run_ >= 2 && (recent_ & 0xFFFF) == (('-' << 8) | '-')) {
        state_ = State::Subset;
      } else {
        ++run_;
      }
      break;
    case State::SubsetInstruction:
      if (c == '>' && run_ >= 1 && (recent_ & 0xFF) == '?') {
        state_ = State::Subset;
      } else {
        ++run_;
      }
      break;
    default:
      break;
  }
}

}  // namespace kestrabel::xml
