// The readable account of one boot: sections of named facts, in the order
// they were found, printable as text or JSON.
#pragma once
#include <string>
#include <vector>

class Report {
public:
  struct Fact {
    std::string Section, Key, Value;
  };
  void Add(std::string Section, std::string Key, std::string Value) {
    Facts.push_back({std::move(Section), std::move(Key), std::move(Value)});
  }
  const std::vector<Fact> &All() const { return Facts; }
  // The value of the first fact with this section and key, or "".
  std::string Find(const std::string &Section, const std::string &Key) const;
  std::string Text() const;
  std::string Json() const;

private:
  std::vector<Fact> Facts;
};
