"""The mutant maker of scripts/mutate.py on the module sources and on a small fixture."""

import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "mutation"))
import mutants  # noqa: E402

FIXTURE = """\
#define LIMIT 0x1F
// a comment with < and 7
UINT32 Sum(CONST UINT8 *Bytes, UINT32 Count) {
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Total += Bytes[Index] & LIMIT;
  }
  Locate(&gGuid, (VOID **) &Bytes);
  if (!Ready(Total)) {
    return EFI_NOT_FOUND;
  }
  return Total > 'A' ? EFI_SUCCESS : Total;
}
"""


class MutantsTest(unittest.TestCase):
    def test_every_module_source_gives_mutants_that_keep_its_lines(self):
        for folder in ("BoardDxe", "BoardPei", "Common"):
            for path in sorted((ROOT / folder).rglob("*.cpp")):
                text = path.read_text()
                made = mutants.make_mutants(str(path.relative_to(ROOT)), text)
                self.assertTrue(made or path.name == "Guids.cpp", path)
                for m in made:
                    mutated = m.apply(text)
                    self.assertNotEqual(mutated, text, m.key)
                    self.assertEqual(mutated.count("\n"), text.count("\n"), m.key)
                self.assertEqual(len({m.key for m in made}), len(made), f"{path}: two mutants share a key")

    def test_fixture_mutants(self):
        made = {(m.line, m.original, m.replacement): m for m in mutants.make_mutants("F.cpp", FIXTURE)}
        expected = {
            (1, "0x1F", "0x20"), (1, "0x1F", "0x1E"),  # a #define's value
            (5, "<", "<="), (5, "++", "--"), (5, "condition", "negated"),
            (6, "+=", "-="), (6, "&", "|"), (6, "statement", "deleted"),
            (8, "statement", "deleted"),
            (9, "!", ""), (10, "EFI_NOT_FOUND", "EFI_SUCCESS"), (10, "statement", "deleted"),
            (12, ">", ">="), (12, "'A'", "'B'"), (12, "'A'", "'@'"), (12, "EFI_SUCCESS", "EFI_DEVICE_ERROR"),
        }
        self.assertLessEqual(expected, set(made))
        # Comments, declarations, address-of and the pointer declarators and casts are left alone.
        self.assertFalse([k for k in made if k[0] == 2])
        self.assertNotIn((4, "statement", "deleted"), made)
        self.assertFalse([k for k in made if k[0] in (3, 8) and k[1] in ("*", "&")])
        # Dropping the '!' already negates that condition.
        self.assertNotIn((9, "condition", "negated"), made)
        self.assertEqual(made[(5, "condition", "negated")].apply(FIXTURE).splitlines()[4],
                         "  for (UINT32 Index = 0; !(Index < Count); Index++) {")
        self.assertEqual(made[(8, "statement", "deleted")].apply(FIXTURE).splitlines()[7], "  {}")


if __name__ == "__main__":
    unittest.main()
