// The readable account of one boot: sections of named facts, in the order
// they were found, printable as text or as typed JSON. Each fact keeps its
// text as the text report shows it and its value as JSON (a string, a
// number, a flag, a list or a record).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Report {
public:
  // The version of the JSON report's layout; raised when a consumer would
  // have to change.
  static constexpr int kJsonSchemaVersion = 1;

  struct Fact {
    std::string Section, Key, Value;
    std::string Json; // the value as JSON
    std::string List; // when set, Key is an entry of this list of the section
  };
  // Text: a JSON string.
  void Add(std::string Section, std::string Key, std::string Value);
  // A number, shown in decimal or in 0x hexadecimal.
  void AddNumber(std::string Section, std::string Key, uint64_t Value, bool InHex = false);
  // A flag, shown as Yes or No.
  void AddFlag(std::string Section, std::string Key, bool Value, const char *Yes = "yes", const char *No = "no");
  // Texts or numbers, shown joined by ", " (Empty when there are none).
  void AddList(std::string Section, std::string Key, const std::vector<std::string> &Items, const char *Empty = "none");
  void AddNumbers(std::string Section, std::string Key, const std::vector<uint64_t> &Items, bool InHex = false,
                  const char *Empty = "");
  // Any other value: its text and its JSON.
  void AddValue(std::string Section, std::string Key, std::string Value, std::string Json);
  // An entry of a list in a section: a line of its own in the text, an
  // element of the array List in the JSON.
  void AddEntry(std::string Section, std::string List, std::string Entry);

  const std::vector<Fact> &All() const { return Facts; }
  // The text of the first fact with this section and key, or "".
  std::string Find(const std::string &Section, const std::string &Key) const;
  std::string Text() const;
  // {"schema-version": N, "sections": {Section: {Key: value, ...}, ...}}, the
  // sections in the order they first appear.
  std::string Json() const;

private:
  std::vector<Fact> Facts;
};

// JSON building blocks for AddValue.
std::string JsonString(const std::string &Text);
std::string JsonNumber(uint64_t Value);
// {"name": value, ...} from values already in JSON.
std::string JsonRecord(const std::vector<std::pair<std::string, std::string>> &Fields);
// [value, ...] from values already in JSON.
std::string JsonArray(const std::vector<std::string> &Items);
