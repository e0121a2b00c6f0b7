// The text property lists that reach GNUstep's parsers: their nesting is measured first, in one
// pass each, by scanners that read the bytes the way the parsers do (the old-style form exactly as
// GNUstep's parser tokenizes it; XML strictly, refusing whatever a lenient parser might read
// differently).
#include "objc/text_plist.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace bm::objc {
namespace {

bool startsWith(const uint8_t *at, const uint8_t *end, std::string_view text) {
  return size_t(end - at) >= text.size() && std::memcmp(at, text.data(), text.size()) == 0;
}

// Where text next starts at or after at; end when it does not.
const uint8_t *find(const uint8_t *at, const uint8_t *end, std::string_view text) {
  for (; size_t(end - at) >= text.size(); ++at)
    if (std::memcmp(at, text.data(), text.size()) == 0)
      return at;
  return end;
}

// XML.

bool isXMLSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool isNameByte(uint8_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A reference at at ("&...;"): one of the five predefined entities or a character reference.
// Answers where it ends; nullptr for any other.
const uint8_t *reference(const uint8_t *at, const uint8_t *end) {
  for (std::string_view entity : {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"})
    if (startsWith(at, end, entity))
      return at + entity.size();
  if (!startsWith(at, end, "&#"))
    return nullptr;
  at += 2;
  const bool hex = at < end && *at == 'x';
  at += hex;
  const uint8_t *digits = at;
  while (at < end && ((*at >= '0' && *at <= '9') ||
                      (hex && ((*at >= 'a' && *at <= 'f') || (*at >= 'A' && *at <= 'F')))))
    ++at;
  return at > digits && at < end && *at == ';' ? at + 1 : nullptr;
}

class XMLScanner {
public:
  XMLScanner(const uint8_t *bytes, size_t length, unsigned maxDepth)
      : at_(bytes), end_(bytes + length), maxDepth_(maxDepth) {}

  bool scan() {
    while (at_ < end_) {
      if (*at_ == '&') {
        if (!(at_ = reference(at_, end_)))
          return false;
      } else if (*at_ != '<') {
        ++at_;
      } else if (!markup()) {
        return false;
      }
    }
    return open_.empty() && seenElement_;
  }

private:
  // The markup at at_ ('<'), then past it.
  bool markup() {
    markupStart_ = at_;
    if (startsWith(at_, end_, "<!--"))
      return skipPast("-->");
    if (startsWith(at_, end_, "<![CDATA["))
      return skipPast("]]>");
    // GNUstep's parser reads markup inside an instruction as markup; none is allowed there.
    if (startsWith(at_, end_, "<?"))
      return skipPast("?>") && !std::memchr(markupStart_ + 2, '<', size_t(at_ - markupStart_ - 2));
    if (startsWith(at_, end_, "<!DOCTYPE"))
      return doctype();
    if (startsWith(at_, end_, "</"))
      return endTag();
    if (at_ + 1 < end_ && isNameStart(at_[1]))
      return startTag();
    return false;
  }

  bool skipPast(std::string_view terminator) {
    const uint8_t *found = find(at_, end_, terminator);
    if (found == end_)
      return false;
    at_ = found + terminator.size();
    return true;
  }

  // A quoted value at at_, then past it; its references checked when it is an attribute's.
  bool quoted(bool attribute) {
    const uint8_t quote = *at_++;
    while (at_ < end_ && *at_ != quote) {
      if (attribute && *at_ == '<')
        return false;
      if (attribute && *at_ == '&') {
        if (!(at_ = reference(at_, end_)))
          return false;
      } else {
        ++at_;
      }
    }
    if (at_ == end_)
      return false;
    ++at_;
    return true;
  }

  // "<!DOCTYPE name PUBLIC "..." "...">", whose quoted identifiers may hold '>'.
  bool doctype() {
    at_ += 9;
    while (at_ < end_ && *at_ != '>') {
      if (*at_ == '[' || *at_ == '<')
        return false;
      if (*at_ == '"' || *at_ == '\'') {
        if (!quoted(false))
          return false;
      } else {
        ++at_;
      }
    }
    if (at_ == end_)
      return false;
    ++at_;
    return true;
  }

  bool startTag() {
    const uint8_t *name = ++at_;
    while (at_ < end_ && isNameByte(*at_))
      ++at_;
    const std::string_view tag(reinterpret_cast<const char *>(name), size_t(at_ - name));
    bool empty = false;
    while (at_ < end_ && *at_ != '>') {
      if (*at_ == '<')
        return false;
      if (*at_ == '"' || *at_ == '\'') {
        if (!quoted(true))
          return false;
        continue;
      }
      empty = *at_ == '/';
      ++at_;
    }
    if (at_ == end_)
      return false;
    ++at_;
    seenElement_ = true;
    if (empty)
      return true;
    if (open_.size() >= maxDepth_)
      return false;
    open_.push_back(tag);
    return true;
  }

  bool endTag() {
    const uint8_t *name = at_ += 2;
    while (at_ < end_ && isNameByte(*at_))
      ++at_;
    const std::string_view tag(reinterpret_cast<const char *>(name), size_t(at_ - name));
    while (at_ < end_ && isXMLSpace(*at_))
      ++at_;
    if (at_ == end_ || *at_ != '>' || open_.empty() || open_.back() != tag)
      return false;
    ++at_;
    open_.pop_back();
    return true;
  }

  const uint8_t *at_;
  const uint8_t *end_;
  unsigned maxDepth_;
  const uint8_t *markupStart_ = nullptr;
  std::vector<std::string_view> open_; // the names of the open elements, outermost first
  bool seenElement_ = false;
};

// The old-style text form, as GNUstep's parser reads it.

// The spaces GNUstep's parser skips between values.
bool isTextSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\b';
}

// The bytes of an unquoted string; GNUstep ends one at any other byte.
bool isUnquotedByte(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&*+-./:?@|~_^", c) != nullptr;
}

bool isHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class OldStyleScanner {
public:
  OldStyleScanner(const uint8_t *bytes, size_t length, unsigned maxDepth)
      : at_(bytes), end_(bytes + length), maxDepth_(maxDepth) {}

  bool scan() {
    while (at_ < end_) {
      const uint8_t c = *at_;
      if (isTextSpace(c) || c == '=' || c == ';' || c == ',') {
        ++at_;
      } else if (c == '/' && at_ + 1 < end_ && (at_[1] == '/' || at_[1] == '*')) {
        // A comment stands where a space may; one left open runs to the end.
        const std::string_view terminator = at_[1] == '/' ? "\n" : "*/";
        const uint8_t *found = find(at_ + 2, end_, terminator);
        at_ = found == end_ ? end_ : found + terminator.size();
      } else if (c == '(' || c == '{') {
        if (open_.size() >= maxDepth_)
          return false;
        open_.push_back(c == '(' ? ')' : '}');
        ++at_;
      } else if (c == ')' || c == '}') {
        if (open_.empty() || open_.back() != c)
          return false;
        open_.pop_back();
        ++at_;
      } else if (c == '"') {
        quotedString();
      } else if (c == '<') {
        if (!data())
          return false;
      } else if (isUnquotedByte(c)) {
        while (at_ < end_ && isUnquotedByte(*at_))
          ++at_;
      } else {
        return false;
      }
    }
    return true;
  }

private:
  // A backslash takes the byte after it, whatever it is; the first unescaped quote ends it.
  void quotedString() {
    for (++at_; at_ < end_; ++at_) {
      if (*at_ == '\\')
        ++at_;
      else if (*at_ == '"')
        break;
    }
    at_ = at_ < end_ ? at_ + 1 : end_;
  }

  // "<hex digits and spaces>", "<*Tvalue>" (a quoted value holds no quote or '>') or
  // "<[base64]>"; nothing else.
  bool data() {
    ++at_;
    if (at_ < end_ && (*at_ == '*' || *at_ == '[')) {
      const bool typed = *at_ == '*';
      const std::string_view terminator = typed ? ">" : "]>";
      const uint8_t *close = find(at_, end_, terminator);
      if (close == end_)
        return false;
      if (std::memchr(at_, '"', size_t(close - at_)) && !(typed && quotedTypedValue(close)))
        return false;
      at_ = close + terminator.size();
      return true;
    }
    while (at_ < end_ && (isHexDigit(*at_) || isTextSpace(*at_)))
      ++at_;
    if (at_ == end_ || *at_ != '>')
      return false;
    ++at_;
    return true;
  }

  // "<*T"value">": quotes only around the value, which ends at close.
  bool quotedTypedValue(const uint8_t *close) const {
    const uint8_t *value = at_ + 2; // past '*' and the type
    return close - value >= 2 && value[0] == '"' && close[-1] == '"' &&
           std::memchr(value + 1, '"', size_t(close - value - 2)) == nullptr;
  }

  const uint8_t *at_;
  const uint8_t *end_;
  unsigned maxDepth_;
  std::vector<uint8_t> open_; // the closing bracket of each open container, outermost first
};

} // namespace

bool isBoundedXMLPropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth) {
  return bytes && XMLScanner(bytes, length, maxDepth).scan();
}

bool isBoundedOldStylePropertyList(const uint8_t *bytes, size_t length, unsigned maxDepth) {
  return bytes && OldStyleScanner(bytes, length, maxDepth).scan();
}

} // namespace bm::objc
