#include "BoardFiles/BoardFileSyntax.h"

#include <cstring>
#include <map>
#include <vector>

#include "Base/BoardError.h"

namespace {
class SyntaxChecker {
public:
  SyntaxChecker(const std::string &Text, const std::string &Path) : Text(Text), Path(Path) {}

  // What the YAML parser would otherwise take silently or report obscurely.
  void CheckText() const {
    if (Text.size() > kMaxBoardFileBytes)
      throw BoardError(Path + ": the board file is " + std::to_string(Text.size()) + " bytes; at most " +
                       std::to_string(kMaxBoardFileBytes) + " are read");
    if (Text.compare(0, 3, "\xEF\xBB\xBF") == 0)
      Fail(1, 1, "the file starts with a byte-order mark; save it as UTF-8 without one");
    size_t Line = 1, Column = 1;
    bool Indent = true, Comment = false, Content = false, Ended = false;
    char Quote = 0;
    unsigned Depth = 0;
    for (size_t Index = 0; Index < Text.size(); Index++) {
      // Past a line's first column, a run of characters that none of the
      // checks below looks at only moves the column on and ends the
      // indentation; it is skipped in one call, as a fuzz build traces every
      // comparison of every character. A space counts among them once the
      // indentation has ended.
      if (Column > 1) {
        const size_t Run = std::strcspn(Text.c_str() + Index, Indent ? "\n\t \"'\\#[]{}" : "\n\t\"'\\#[]{}");
        if (Run > 0) {
          Indent = false;
          Column += Run;
          Index += Run - 1;
          continue;
        }
      }
      const char C = Text[Index];
      if (C == '\n') {
        Line++;
        Column = 1;
        Indent = true;
        Comment = false;
        continue;
      }
      if (Column == 1 && Quote == 0) CheckDocumentMarker(Index, Line, Content, Ended);
      if (C == '\t' && Indent) Fail(Line, Column, "a tab in the indentation; board files indent with spaces");
      if (C != ' ' && C != '\t') Indent = false;
      if (C == 0) Fail(Line, Column, "a NUL byte; board files are text");
      if (!Comment) {
        if (Quote != 0) {
          if (C == '\\' && Quote == '"') {
            Index++;
            Column++;
          } else if (C == Quote) {
            Quote = 0;
          }
        } else if (C == '#' && (Index == 0 || Text[Index - 1] == ' ' || Text[Index - 1] == '\t')) {
          Comment = true;
        } else if (C == '"' || C == '\'') {
          if (Index == 0 || std::string(" \t[{,:-").find(Text[Index - 1]) != std::string::npos) Quote = C;
        } else if (C == '[' || C == '{') {
          if (++Depth > kMaxBoardFileDepth)
            Fail(Line, Column, "nesting deeper than " + std::to_string(kMaxBoardFileDepth) + " levels");
        } else if ((C == ']' || C == '}') && Depth > 0) {
          Depth--;
        }
      }
      Column++;
    }
  }

  // A document marker at the start of a line: "---" after content, or any
  // content after "...", starts a second document. (The parser is only ever
  // asked for the first one.)
  void CheckDocumentMarker(size_t Index, size_t Line, bool &Content, bool &Ended) const {
    // The marker must stand alone: "---" followed by a space or the line's end counts, while
    // "---x" is content. The parameter hides the member Text, hence this->Text.
    auto Marker = [&](const char *Text) {
      return this->Text.compare(Index, 3, Text) == 0 &&
             (Index + 3 == this->Text.size() ||
              std::string(" \t\r\n").find(this->Text[Index + 3]) != std::string::npos);
    };
    if (Marker("---")) {
      if (Content || Ended) Fail(Line, 1, "a second YAML document; a board file is one document");
      return;
    }
    if (Marker("...")) {
      Ended = true;
      return;
    }
    const char C = Text[Index];
    // Blank, indented, comment and directive lines neither count as content nor start a second
    // document, so comments may follow "...".
    if (C == '\n' || C == '\r' || C == ' ' || C == '\t' || C == '#' || C == '%') return;
    if (Ended) Fail(Line, 1, "a second YAML document; a board file is one document");
    Content = true;
  }

  // The parsed document: within the depth and node bounds, with plain
  // keys that appear once per map, no tags, no alias that contains itself,
  // and quoted values closed on the line that opens them.
  void CheckTree(const YAML::Node &Document) { Walk(Document, 0); }

  [[noreturn]] void Fail(size_t Line, size_t Column, const std::string &What) const {
    throw BoardError(Path + ":" + std::to_string(Line) + ":" + std::to_string(Column) + ": " + What);
  }
  [[noreturn]] void Fail(const YAML::Mark &Mark, const std::string &What) const {
    if (Mark.is_null()) throw BoardError(Path + ": " + What);
    Fail(size_t(Mark.line) + 1, size_t(Mark.column) + 1, What);
  }

private:
  // Visits the tree depth first. Ancestors holds the maps and lists from the root down to the
  // current node, so meeting one of them again means a cycle; the same node reached through two
  // separate branches is allowed. The cycle test comes before the depth test, so that a cycle gets
  // its own message.
  void Walk(const YAML::Node &Node, unsigned Depth) {
    if (++Nodes > kMaxBoardFileNodes)
      Fail(Node.Mark(), "more than " + std::to_string(kMaxBoardFileNodes) +
                            " nodes, counting a node again at every alias that refers to it");
    for (const YAML::Node &Ancestor : Ancestors)
      if (Ancestor.is(Node)) Fail(Node.Mark(), "an alias that refers to a node containing it");
    if (Depth > kMaxBoardFileDepth)
      Fail(Node.Mark(), "nesting deeper than " + std::to_string(kMaxBoardFileDepth) + " levels");
    const std::string &Tag = Node.Tag();
    // yaml-cpp gives plain nodes the tag "?" and quoted scalars "!"; other non-empty tags were
    // written in the file.
    if (Tag != "?" && Tag != "!" && !Tag.empty())
      Fail(Node.Mark(), "a tag (" + Tag + "); board files hold plain values only");
    if (Node.IsScalar()) {
      CheckQuoteClosed(Node);
      return;
    }
    Ancestors.push_back(Node);
    if (Node.IsMap()) {
      std::map<std::string, YAML::Mark> Seen;
      for (const auto &Item : Node) {
        if (!Item.first.IsScalar()) Fail(Item.first.Mark(), "a key that is not plain text");
        CheckQuoteClosed(Item.first);
        // Keys are compared by their text, so 1 and "1" in one map are duplicates. A refused
        // emplace leaves the first entry in place, and At then points to its position.
        auto [At, Inserted] = Seen.emplace(Item.first.Scalar(), Item.first.Mark());
        if (!Inserted)
          Fail(Item.first.Mark(), "duplicate key '" + Item.first.Scalar() + "' (first at line " +
                                      std::to_string(At->second.line + 1) + ")");
        Walk(Item.second, Depth + 1);
      }
    } else if (Node.IsSequence()) {
      for (const auto &Item : Node)
        Walk(Item, Depth + 1);
    }
    Ancestors.pop_back();
  }

  // A quote left open swallows the lines after it into one value.
  void CheckQuoteClosed(const YAML::Node &Node) const {
    const YAML::Mark Mark = Node.Mark();
    if (Mark.is_null() || Mark.pos < 0 || size_t(Mark.pos) >= Text.size()) return;
    // The mark is an offset into the raw text, so this is the value's first character; without a
    // quote there, nothing needs checking.
    const char Quote = Text[size_t(Mark.pos)];
    if (Quote != '"' && Quote != '\'') return;
    for (size_t Index = size_t(Mark.pos) + 1; Index < Text.size() && Text[Index] != '\n'; Index++) {
      if (Quote == '"' && Text[Index] == '\\') {
        Index++;
      } else if (Text[Index] == Quote) {
        // Two single quotes in a row stand for one quote inside the value: 'it''s' closes at its
        // last character, not in the middle.
        if (Quote == '\'' && Index + 1 < Text.size() && Text[Index + 1] == '\'') {
          Index++;
          continue;
        }
        return;
      }
    }
    Fail(Mark, std::string("a value opened with ") + Quote + " is not closed on its line");
  }

  const std::string &Text;
  const std::string &Path;
  std::vector<YAML::Node> Ancestors;
  size_t Nodes = 0;
};
} // namespace

YAML::Node ParseBoardFileYaml(const std::string &Text, const std::string &Path) {
  SyntaxChecker Checker(Text, Path);
  Checker.CheckText();
  // The parser's reading of the whole stream can loop on some inputs (",n!d"),
  // so only the first document is parsed; the text check has refused any
  // second one.
  YAML::Node Document;
  try {
    Document = YAML::Load(Text);
  } catch (const YAML::Exception &Error) {
    // Gives the parser's own complaints the same path, line and column form as the checks here.
    Checker.Fail(Error.mark, Error.msg);
  }
  Checker.CheckTree(Document);
  return Document;
}
