// A PCD database: dynamic entries by local token number, each with a width
// and a build default. Reading or writing a token with another width, or a
// token the database does not hold, is an inconsistent scenario.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Base/Trace.h"

class Platform;

class PcdDatabase {
public:
  PcdDatabase(std::string Name, Trace &Log) : Name(std::move(Name)), Log(Log) {}
  void Define(uint64_t Token, unsigned Width, uint64_t Default);
  uint64_t Get(uint64_t Token, unsigned Width);
  void Set(uint64_t Token, unsigned Width, uint64_t Value);
  // The current value without a trace entry (for reports and tests).
  uint64_t Peek(uint64_t Token) const;
  bool Has(uint64_t Token) const { return Entries.count(Token) != 0; }
  bool WasSet(uint64_t Token) const;
  // Lays out the 31-slot PCD table in the platform's memory with each slot
  // bound to this database; returns the table's address.
  uint64_t Publish(Platform &Target);
  // Text of a value in the trace; pointers become names such as "pool#3".
  std::function<std::string(uint64_t)> DescribeValue;

private:
  struct Entry {
    unsigned Width;
    uint64_t Default, Value;
    bool Set;
  };
  Entry &Lookup(uint64_t Token, unsigned Width, const char *Operation);
  std::string Name;
  Trace &Log;
  std::map<uint64_t, Entry> Entries;
};
