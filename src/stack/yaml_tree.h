// A bounded YAML reader for stack files: yaml-cpp's event parser feeds a flat node tree that
// keeps aliases as aliases (so a node count cannot be inflated by them), counts the nodes
// and the depth below the root as it goes, and refuses a key repeated within one mapping.
// Internal to the stack library; stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::stack::yaml {

struct Node {
  enum Kind { kNull, kScalar, kSequence, kMapping, kAlias } kind = kNull;
  std::string value;          // kScalar
  bool plain = false;         // kScalar written without quotes or tag: may be a number or boolean
  std::string tag;            // the scalar's explicit tag, "" when none
  int line = 0;               // 1-based
  int target = -1;            // kAlias: the anchored node
  std::vector<int> children;  // kSequence: items; kMapping: key, value, key, value, ...
};

struct Tree {
  std::vector<Node> nodes;  // nodes[0] is the root
  // Follows aliases to the node they name.
  const Node& At(int index) const;
};

// The first document of `text`. Errors are the stack file's own texts: "parse YAML: ...",
// "empty YAML document", "YAML bomb detected: ...".
base::Result<Tree> ReadTree(std::string_view text, int max_nodes, int max_depth);

}  // namespace vt::stack::yaml
