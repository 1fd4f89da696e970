/*
 * Turns XML text into a JSON value in one forward pass, with a cursor that the parsing methods
 * share and advance. The top-level loop skips prolog markup and hands each element to a recursive
 * method, which reads the start tag, then alternates between text runs and nested markup until its
 * end tag. Text is decoded first and has its blanks folded afterwards. The first fault ends the
 * parse: it travels up through the results as an error, usually with the cursor's byte offset.
 */
#include "pkg/utils/xml.h"

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/utils/utf8.h"

namespace quelta::utils {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end an element or attribute name. Quotes and "<" are among
// them, so a name can never swallow markup.
bool EndsName(char c) {
  return IsBlank(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' || c == '!' ||
         c == '?' || c == '&';
}

// The code point of a character reference's digits ("#65", "#x41"), or 0 when
// they name none that XML allows.
uint32_t CharacterReference(std::string_view ref) {
  const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
  // The caller passes only references starting with "#", so there is at least one character to
  // cut. A bare "#" or "#x" leaves no digits and gives 0.
  std::string_view digits = ref.substr(hex ? 2 : 1);
  // Eight digits at most keep the sum below within 32 bits: the largest hex value is FFFFFFFF. The
  // range check after the loop relies on that.
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    // For "#x41", cp goes 0, 4, then 4 * 16 + 1 = 65, which is "A".
    cp = cp * (hex ? 16 : 10) + d;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

// Appends `raw` with its entity and character references replaced; a reference
// the reader does not know stays as written.
void AppendDecoded(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    size_t semi = raw.find(';', i + 1);
    // A semicolon more than 12 bytes on belongs to later text, so this "&" is kept literally. The
    // longest numeric form accepted, "&#x" with eight digits, has its semicolon at distance 11 and
    // still fits.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (uint32_t cp = ref.starts_with('#') ? CharacterReference(ref) : 0; cp != 0) {
      AppendUtf8(out, cp);
    } else {
      // Only the "&" is written here; the loop then copies the rest of the unknown reference as
      // ordinary characters.
      out += '&';
      continue;
    }
    // Lands on the semicolon, which the loop's increment then steps over.
    i = semi;
  }
}

// Appends a text run trimmed and with each run of blanks made one space, separated
// by a space from text already there.
void AppendNormalized(std::string& out, std::string_view text) {
  bool pending_space = false;
  for (char c : text) {
    if (IsBlank(c)) {
      pending_space = true;
      continue;
    }
    // A space is written only once a further character follows, which drops trailing blanks; the
    // check on `out` drops leading ones. " x \n y " becomes "x y".
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += c;
  }
}

// Adds a member to an element's object; a name seen before turns into a list.
void AddMember(Json& object, const std::string& name, Json value) {
  auto it = object.find(name);
  if (it == object.end()) {
    object.emplace(name, std::move(value));
    return;
  }
  // Element values are strings or objects, so an array here can only come from an earlier repeat.
  // The second value wraps the first, and later ones are just appended.
  if (!it->is_array()) *it = Json::array({std::move(*it)});
  it->push_back(std::move(value));
}

// Holds a view, not a copy, so the text must outlive the reader. `pos_` never passes the end of
// the text, which keeps the `substr` calls in range.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  Result<Json> Document() {
    std::optional<Json> root;
    while (true) {
      SkipBlanks();
      if (pos_ >= text_.size()) break;
      if (!At("<")) return Invalid("expected <");
      if (At("<?")) {
        if (auto ok = SkipPast("?>"); !ok) return std::unexpected(ok.error());
      } else if (At("<!--")) {
        // Comments must be tested before the general "<!" case, or a ">" inside one would be taken
        // for the end of a declaration.
        if (auto ok = SkipPast("-->"); !ok) return std::unexpected(ok.error());
      } else if (At("<!")) {
        if (auto ok = SkipDoctype(); !ok) return std::unexpected(ok.error());
      } else {
        std::string name;
        auto element = Element(1, name);
        if (!element) return element;
        // Later top-level elements are still parsed and can fail the document, but their content
        // is discarded.
        if (!root) root = std::move(*element);
      }
    }
    if (!root) return Invalid("no root element");
    return root->is_object() ? std::move(*root) : Json::object();
  }

 private:
  bool At(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  std::unexpected<Error> Invalid(std::string_view fault) const {
    return Fail("invalid XML body: " + std::string(fault) + " at byte " + std::to_string(pos_));
  }

  Result<void> SkipPast(std::string_view end) {
    size_t at = text_.find(end, pos_);
    // The cursor has not moved yet, so the reported byte is where the unclosed markup begins.
    if (at == std::string_view::npos) return Invalid("unterminated markup");
    pos_ = at + end.size();
    return {};
  }

  // <!DOCTYPE ...> with an optional internal subset in brackets.
  Result<void> SkipDoctype() {
    int brackets = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      // Inside the brackets a ">" closes only an inner declaration: in `<!DOCTYPE r [<!ENTITY e
      // "x">]>` the first is passed over at depth 1 and the last one ends the skip.
      if (c == '>' && brackets <= 0) {
        ++pos_;
        return {};
      }
    }
    return Invalid("unterminated document type declaration");
  }

  Result<std::string> Name() {
    const size_t start = pos_;
    while (pos_ < text_.size() && !EndsName(text_[pos_])) ++pos_;
    if (pos_ == start) return Invalid("expected a name");
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<std::string> AttributeValue() {
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return Invalid("expected a quote");
    const char quote = text_[pos_++];
    // Only the same kind of quote ends the value, so "/>", "<" or the other quote inside it is
    // plain data. Blanks are kept as written, unlike in element text.
    size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) return Invalid("unterminated attribute value");
    std::string value;
    AppendDecoded(value, text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }

  // The element starting at "<" at nesting `depth`, as JSON (see ReadXmlObject);
  // its name goes to `name`.
  Result<Json> Element(int depth, std::string& name) {
    // Checked before anything is consumed or recursed into, so level 65 is refused on entry. This
    // message carries no byte offset.
    if (depth > kMaxXmlDepth) return Fail(std::string(kXmlTooDeep));
    ++pos_;  // "<"
    auto start_name = Name();
    if (!start_name) return std::unexpected(start_name.error());
    name = std::move(*start_name);
    Json members = Json::object();
    while (true) {
      SkipBlanks();
      if (pos_ >= text_.size()) return Invalid("unterminated start tag");
      if (At("/>")) {
        pos_ += 2;
        return members.empty() ? Json("") : std::move(members);
      }
      if (text_[pos_] == '>') {
        ++pos_;
        break;
      }
      // Whatever is neither a tag end nor a name fails here, such as the quote left over in
      // `<a'>`, so each pass of the loop either advances or returns.
      auto attribute = Name();
      if (!attribute) return std::unexpected(attribute.error());
      SkipBlanks();
      if (!At("=")) return Invalid("expected =");
      ++pos_;
      SkipBlanks();
      auto value = AttributeValue();
      if (!value) return std::unexpected(value.error());
      // The first of two equal attributes wins. Lists arise only when child elements are added.
      if (!members.contains(*attribute)) members.emplace(*attribute, std::move(*value));
    }
    std::string text;
    while (true) {
      size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) {
        pos_ = text_.size();
        return Invalid("unterminated element " + name);
      }
      std::string decoded;
      // The next "<" is located in the raw text before decoding, so an "&lt;" becomes data and
      // cannot open a tag.
      AppendDecoded(decoded, text_.substr(pos_, lt - pos_));
      AppendNormalized(text, decoded);
      pos_ = lt;
      if (At("</")) {
        pos_ += 2;
        auto end_name = Name();
        if (!end_name) return std::unexpected(end_name.error());
        if (*end_name != name) return Invalid("end tag " + *end_name + " does not close " + name);
        SkipBlanks();
        if (!At(">")) return Invalid("expected >");
        ++pos_;
        break;
      }
      if (At("<!--")) {
        if (auto ok = SkipPast("-->"); !ok) return std::unexpected(ok.error());
      } else if (At("<![CDATA[")) {
        // Steps over the nine characters of "<![CDATA[". The section is then appended verbatim,
        // with neither references replaced nor blanks folded.
        pos_ += 9;
        size_t end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return Invalid("unterminated CDATA section");
        text += text_.substr(pos_, end - pos_);
        pos_ = end + 3;
      } else if (At("<?")) {
        if (auto ok = SkipPast("?>"); !ok) return std::unexpected(ok.error());
      } else if (At("<!")) {
        // Reached only after comments and CDATA have been ruled out, since both also begin with
        // "<!".
        return Invalid("unexpected declaration");
      } else {
        std::string child_name;
        auto child = Element(depth + 1, child_name);
        if (!child) return child;
        AddMember(members, child_name, std::move(*child));
      }
    }
    // With any attribute or child present the gathered text is dropped; otherwise it is the value,
    // and "" for an empty element.
    if (members.empty()) return Json(std::move(text));
    return members;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<Json> ReadXmlObject(std::string_view text) { return XmlReader(text).Document(); }

}  // namespace quelta::utils
