// The board-file sections of the PCI slice: `pci` (bridges) and
// `lan-controllers` (one entry per controller, described by family,
// location and MAC address).
#pragma once
#include <yaml-cpp/yaml.h>

class Board;
class BoardFileReader;

void ApplyPciSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
void ApplyLanControllersSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
