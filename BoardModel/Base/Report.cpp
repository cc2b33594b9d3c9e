/*
 * Collects facts in one flat, ordered list and renders it as text or JSON. The Add methods store a
 * fact's text and its JSON together, so rendering never converts a value again. Text walks the
 * facts in order, while Json first groups them by section and member and then prints the groups.
 * JSON handed to AddValue, JsonRecord and JsonArray is inserted as it is, so callers must supply
 * it already valid.
 */
#include "Base/Report.h"

#include <cstdio>

#include "Base/Trace.h"

namespace {
std::string Joined(const std::vector<std::string> &Items, const char *Empty) {
  std::string Out;
  for (const auto &Item : Items)
    Out += (Out.empty() ? "" : ", ") + Item;
  return Items.empty() ? Empty : Out;
}
} // namespace

std::string JsonString(const std::string &Text) {
  std::string Out = "\"";
  // Unsigned bytes keep values from 0x80 up out of the control-character branch, so UTF-8 text
  // passes through unchanged. A newline, 0x0A, becomes a backslash, u and 000a: six characters and
  // a terminator, which fit in Escape.
  for (unsigned char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += char(C);
    } else if (C < 0x20 || C == 0x7F) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04x", C);
      Out += Escape;
    } else {
      Out += char(C);
    }
  }
  return Out + "\"";
}

std::string JsonNumber(uint64_t Value) { return std::to_string(Value); }

std::string JsonRecord(const std::vector<std::pair<std::string, std::string>> &Fields) {
  std::string Out;
  for (const auto &[Name, Value] : Fields)
    Out += (Out.empty() ? "{" : ", ") + JsonString(Name) + ": " + Value;
  return Fields.empty() ? "{}" : Out + "}";
}

std::string JsonArray(const std::vector<std::string> &Items) {
  std::string Out;
  for (const auto &Item : Items)
    Out += (Out.empty() ? "[" : ", ") + Item;
  return Items.empty() ? "[]" : Out + "]";
}

void Report::Add(std::string Section, std::string Key, std::string Value) {
  // Made before the call, since Value is moved from there and the order of argument evaluation is
  // not fixed.
  std::string Json = JsonString(Value);
  AddValue(std::move(Section), std::move(Key), std::move(Value), std::move(Json));
}

void Report::AddNumber(std::string Section, std::string Key, uint64_t Value, bool InHex) {
  // InHex changes only the text; the JSON number stays decimal.
  AddValue(std::move(Section), std::move(Key), InHex ? Hex(Value) : std::to_string(Value), JsonNumber(Value));
}

void Report::AddFlag(std::string Section, std::string Key, bool Value, const char *Yes, const char *No) {
  AddValue(std::move(Section), std::move(Key), Value ? Yes : No, Value ? "true" : "false");
}

void Report::AddList(std::string Section, std::string Key, const std::vector<std::string> &Items, const char *Empty) {
  std::vector<std::string> Json;
  for (const auto &Item : Items)
    Json.push_back(JsonString(Item));
  // With no items the text shows Empty, while the JSON is still an array, [].
  AddValue(std::move(Section), std::move(Key), Joined(Items, Empty), JsonArray(Json));
}

void Report::AddNumbers(std::string Section, std::string Key, const std::vector<uint64_t> &Items, bool InHex,
                        const char *Empty) {
  std::vector<std::string> Text, Json;
  for (uint64_t Item : Items) {
    Text.push_back(InHex ? Hex(Item) : std::to_string(Item));
    Json.push_back(JsonNumber(Item));
  }
  AddValue(std::move(Section), std::move(Key), Joined(Text, Empty), JsonArray(Json));
}

void Report::AddValue(std::string Section, std::string Key, std::string Value, std::string Json) {
  Facts.push_back({std::move(Section), std::move(Key), std::move(Value), std::move(Json), ""});
}

void Report::AddEntry(std::string Section, std::string List, std::string Entry) {
  // The entry's text goes into Key and Value stays empty, so Text prints the entry alone on its
  // line.
  std::string Json = JsonString(Entry);
  Facts.push_back({std::move(Section), std::move(Entry), "", std::move(Json), std::move(List)});
}

std::string Report::Find(const std::string &Section, const std::string &Key) const {
  for (const auto &F : Facts) {
    // An empty result can also mean a fact whose value is empty, as list entries have.
    if (F.Section == Section && F.Key == Key) return F.Value;
  }
  return "";
}

std::string Report::Text() const {
  std::string Out, Current;
  for (const auto &F : Facts) {
    // Only the previous fact's section is compared, so a section that comes back after another
    // gets its heading again; Json merges the two.
    if (F.Section != Current) {
      Out += (Out.empty() ? "" : "\n") + F.Section + "\n";
      Current = F.Section;
    }
    Out += "  " + F.Key + (F.Value.empty() ? "" : ": " + F.Value) + "\n";
  }
  return Out;
}

std::string Report::Json() const {
  // A section met again later (the script's steps between the facts they
  // cause) adds to its first object; a key met again gets " #2", " #3", ...
  struct Member {
    std::string Name;
    std::vector<std::string> Values; // one, or a list's entries
    bool IsList;
  };
  struct Section {
    std::string Name;
    std::vector<Member> Members;
  };
  std::vector<Section> Sections;
  for (const auto &F : Facts) {
    Section *S = nullptr;
    for (auto &Existing : Sections)
      if (Existing.Name == F.Section) S = &Existing;
    if (S == nullptr) S = &Sections.emplace_back(Section{F.Section, {}});
    const bool IsList = !F.List.empty();
    const std::string &Name = IsList ? F.List : F.Key;
    Member *M = nullptr;
    unsigned Seen = 0;
    // Entries of one list share a member, while a repeated key counts its earlier namesakes: the
    // third fact with key K finds K and K #2, so Seen is 2 and it becomes K #3.
    for (auto &Existing : S->Members) {
      if (Existing.Name == Name && IsList && Existing.IsList) M = &Existing;
      if (Existing.Name == Name || Existing.Name.starts_with(Name + " #")) Seen++;
    }
    if (M == nullptr)
      M = &S->Members.emplace_back(Member{Seen ? Name + " #" + std::to_string(Seen + 1) : Name, {}, IsList});
    // Every member gets a value as soon as it is made, so front() below has one to read.
    M->Values.push_back(F.Json);
  }
  std::string Out = "{\n  \"schema-version\": " + std::to_string(kJsonSchemaVersion) + ",\n  \"sections\": {";
  for (size_t Index = 0; Index < Sections.size(); Index++) {
    Out += (Index ? ",\n    " : "\n    ") + JsonString(Sections[Index].Name) + ": {";
    const auto &Members = Sections[Index].Members;
    for (size_t Field = 0; Field < Members.size(); Field++) {
      const Member &M = Members[Field];
      Out += (Field ? ",\n      " : "\n      ") + JsonString(M.Name) + ": " +
             (M.IsList ? JsonArray(M.Values) : M.Values.front());
    }
    Out += Members.empty() ? "}" : "\n    }";
  }
  return Out + (Sections.empty() ? "}\n}\n" : "\n  }\n}\n");
}
