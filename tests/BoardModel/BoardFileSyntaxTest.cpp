// Board files are one YAML document of plain maps, lists and scalars: what
// YAML would take silently (a duplicated key, a second document, octal
// numbers, a quote that swallows the lines after it) or report obscurely is
// refused with the line that holds it.
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFile.h"
#include "BoardFiles/BoardFileSyntax.h"
#include "ErrorOf.h"

namespace {
TEST(BoardFileSyntax, RefusesWhatYamlWouldTakeOrReportObscurely) {
  const struct {
    std::string Yaml;
    const char *Error;
  } kCases[] = {
      {"name: a\nname: b\n", "b.yaml:2:1: duplicate key 'name' (first at line 1)"},
      {"processor: {cpuid: hardware, cpuid: simulator}\n", "b.yaml:1:30: duplicate key 'cpuid'"},
      {"name: a\n---\nname: b\n", "b.yaml:2:1: a second YAML document"},
      {"name: a\n...\nname: b\n", "b.yaml:3:1: a second YAML document"},
      {",n!d", "b.yaml: expected a map of board sections"},
      {"name: \"board\nscript: []\n", "b.yaml:1:7: a value opened with \" is not closed on its line"},
      {"processor: {tsc-step: 010}\n", "b.yaml:1:23: a number with a leading zero ('010')"},
      {"processor: {tsc-step: 0x}\n", "b.yaml:1:23: expected a number for tsc-step, found '0x'"},
      {"processor: {tsc-step: +5}\n", "b.yaml:1:23: expected a number for tsc-step, found '+5'"},
      {"processor: {tsc-step: 18446744073709551616}\n", "b.yaml:1:23: tsc-step does not fit in 64 bits"},
      {"processor:\n\tcpuid: hardware\n", "b.yaml:2:1: a tab in the indentation"},
      {"\xEF\xBB\xBFname: a\n", "b.yaml:1:1: the file starts with a byte-order mark"},
      {"? [a, b]\n: 1\n", "b.yaml:1:3: a key that is not plain text"},
      {"name: &x [*x]\n", "b.yaml:1:7: an alias that refers to a node containing it"},
      {"name: !!binary aGVsbG8=\n", "b.yaml:1:7: a tag (tag:yaml.org,2002:binary)"},
      {"name: " + std::string(40, '[') + std::string(40, ']') + "\n", "b.yaml:1:39: nesting deeper than 32 levels"},
      {std::string(kMaxBoardFileBytes + 1, '#'), "b.yaml: the board file is 1048577 bytes"},
  };
  for (const auto &Case : kCases) {
    const std::string Error = BoardFileErrorOf(Case.Yaml);
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Yaml.substr(0, 80) << " gave: " << Error;
  }
}

TEST(BoardFileSyntax, KeepsWhatBoardFilesUse) {
  // Quotes closed on their line (an escaped quote included), comments,
  // decimal and hexadecimal numbers, zero, and aliases that do not loop.
  EXPECT_EQ(BoardFileErrorOf("name: 'it''s \"a\" board' # comment\n"
                             "processor: {tsc-step: 0, cr4: 0x400}\n"),
            "b.yaml:2:23: tsc-step must be at least 1, or timed waits never end");
  EXPECT_EQ(BoardFileErrorOf("name: \"a \\\" quote\"\n"
                             "processor: &cpu {tsc-step: 10, cr4: 0X400}\n"
                             "script: []\n"),
            "");
}
} // namespace
