// Event-driven construction of the node tree. libyaml reports events (scalar, start and end of
// collections, alias); we keep a stack of open collections, register anchors only once their
// node is complete (so an alias can never point into a node still being built) and account for
// what each alias stands for before accepting it.
#include "core/yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovik::core::yaml {
namespace {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// Reader errors carry a position but no key path.
YamlError error_at(std::string message, const yaml_mark_t& m) {
  return YamlError{std::move(message), {}, to_mark(m)};
}

// Clamps at SIZE_MAX instead of wrapping, so a huge running count still compares above the limit;
// SIZE_MAX - 1 plus 5 gives SIZE_MAX.
size_t saturating_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Calls yaml_parser_delete only when initialization succeeded, so a parser that failed to
// initialize is never deleted.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Holds one event at a time: next frees the previous event before parsing another, and the
// destructor frees the last one, so each filled event is deleted exactly once.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Parses the next event; false on a parser error (the parser then holds the problem).
  bool next(yaml_parser_t* parser) {
    if (filled_) yaml_event_delete(&event_);
    // After a failed parse filled_ is false, so the unfilled event is not deleted later.
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// Memory errors carry no position, and reader (encoding) errors carry only a byte offset. Any
// other error joins the parser's context and problem and is placed at the problem mark.
YamlError parser_error(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return YamlError{"out of memory while reading YAML", {}, std::nullopt};
  std::string problem = p.problem != nullptr ? p.problem : "invalid YAML";
  if (p.error == YAML_READER_ERROR) {
    // The reader reports a byte offset, not a line.
    return YamlError{fmt::format("{} at byte {}", problem, p.problem_offset), {}, std::nullopt};
  }
  std::string message = p.context != nullptr ? fmt::format("{}, {}", p.context, problem) : problem;
  return error_at(std::move(message), p.problem_mark);
}

std::string anchor_of(const yaml_char_t* anchor) {
  return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

/// The non-specific tag "!": it names no type, it only says the node is not plain (a scalar so
/// tagged is text, as if quoted).
bool is_non_specific(const yaml_char_t* tag) {
  return tag != nullptr && std::string_view(reinterpret_cast<const char*>(tag)) == "!";
}

// The non-specific "!" becomes an empty tag, so a collection tagged "!" looks untagged; for
// scalars, the plain flag records it instead.
std::string tag_of(const yaml_char_t* tag) {
  if (tag == nullptr || is_non_specific(tag)) return {};
  return std::string(reinterpret_cast<const char*>(tag));
}

class TreeBuilder {
 public:
  explicit TreeBuilder(ReadLimits limits) : limits_(limits) {}

  // If the stream ends without any node, root_ is still empty and the result holds no node.
  std::expected<std::optional<NodePtr>, YamlError> run(std::string_view text) {
    Parser parser(text);
    if (!parser.initialized()) return std::unexpected(YamlError{"out of memory while reading YAML", {}, std::nullopt});
    Event event;
    while (true) {
      if (!event.next(parser.get())) return std::unexpected(parser_error(*parser.get()));
      const yaml_event_t& e = event.get();
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          // Counts document starts: the second start fails at its own position, before any of its
          // content is read.
          if (++documents_ > 1) {
            return std::unexpected(error_at(std::string(kMultipleDocumentsMessage), e.start_mark));
          }
          break;
        case YAML_SCALAR_EVENT: {
          auto node = std::make_shared<Node>();
          node->kind = NodeKind::Scalar;
          node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          // A plain scalar tagged "!" is stored as Quoted, so typed decoding reads it as text.
          const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !is_non_specific(e.data.scalar.tag);
          node->style = plain ? ScalarStyle::Plain : ScalarStyle::Quoted;
          node->tag = tag_of(e.data.scalar.tag);
          node->mark = to_mark(e.start_mark);
          if (auto r = complete(std::move(node), anchor_of(e.data.scalar.anchor), e.start_mark); !r) {
            return std::unexpected(std::move(r.error()));
          }
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Depth is checked as each collection opens: with max_depth 128, up to 128 nested
          // collections may be open, and the 129th fails.
          if (open_.size() + 1 > limits_.max_depth) {
            return std::unexpected(error_at(depth_message(), e.start_mark));
          }
          auto node = std::make_shared<Node>();
          const bool is_seq = e.type == YAML_SEQUENCE_START_EVENT;
          node->kind = is_seq ? NodeKind::Sequence : NodeKind::Mapping;
          node->tag = tag_of(is_seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          node->mark = to_mark(e.start_mark);
          // The anchor is held with the open collection and registered only at its end event, so
          // an alias inside it cannot reach it.
          open_.push_back(Open{std::move(node),
                               anchor_of(is_seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor),
                               nullptr, e.start_mark});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The node is popped before complete, so attach adds it to its parent, or makes it the
          // root when no collection is left open.
          Open done = std::move(open_.back());
          open_.pop_back();
          if (auto r = complete(std::move(done.node), std::move(done.anchor), done.start); !r) {
            return std::unexpected(std::move(r.error()));
          }
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name = anchor_of(e.data.alias.anchor);
          auto found = anchors_.find(name);
          if (found == anchors_.end()) {
            // Because anchors register only on completion, an alias to an enclosing node also ends
            // up here.
            return std::unexpected(error_at(fmt::format("unknown anchor `{}` (or an alias inside its own node)", name),
                                            e.start_mark));
          }
          // Each alias adds its target's full expanded size, so aliases of aliases grow the count
          // multiplicatively and are caught. An anchored list of 10 scalars has expanded_size 11,
          // and each alias to it adds 11.
          alias_nodes_ = saturating_add(alias_nodes_, found->second->expanded_size);
          if (alias_nodes_ > limits_.max_alias_nodes) {
            return std::unexpected(error_at(
                fmt::format("aliases expand to more than {} nodes", limits_.max_alias_nodes), e.start_mark));
          }
          // The target is shared, not copied, but attach still checks the depth as if its subtree
          // were copied in at this point.
          if (auto r = attach(found->second, e.start_mark); !r) return std::unexpected(std::move(r.error()));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    /// For a mapping: the key read, waiting for its value.
    NodePtr pending_key;
    yaml_mark_t start;
  };

  std::string depth_message() const {
    return fmt::format("nesting deeper than {} levels", limits_.max_depth);
  }

  std::expected<void, YamlError> complete(std::shared_ptr<Node> node, std::string anchor, const yaml_mark_t& mark) {
    NodePtr done = std::move(node);
    // An anchor defined again replaces the older node for later aliases; earlier aliases keep the
    // node they already attached.
    if (!anchor.empty()) anchors_[std::move(anchor)] = done;
    return attach(std::move(done), mark);
  }

  /// Adds a finished node (or an alias's target) to the open collection, or makes it the root.
  std::expected<void, YamlError> attach(NodePtr child, const yaml_mark_t& mark) {
    if (open_.empty()) {
      // At the root only the tree's own height must fit the limit.
      if (child->height > limits_.max_depth) return std::unexpected(error_at(depth_message(), mark));
      root_ = std::move(child);
      return {};
    }
    // An alias brings its whole subtree to this depth.
    if (open_.size() + child->height > limits_.max_depth) return std::unexpected(error_at(depth_message(), mark));
    Open& top = open_.back();
    // Sizes and heights reach the parent only as each child attaches, so when a collection
    // completes, its counts already cover its whole subtree with aliases expanded.
    top.node->expanded_size = saturating_add(top.node->expanded_size, child->expanded_size);
    top.node->height = std::max(top.node->height, child->height + 1);
    // Children of a mapping alternate: the first is held as pending_key and the next forms an
    // entry with it. Repeated keys are kept as separate entries.
    if (top.node->kind == NodeKind::Sequence) {
      top.node->items.push_back(std::move(child));
    } else if (!top.pending_key) {
      top.pending_key = std::move(child);
    } else {
      top.node->entries.push_back(MappingEntry{std::move(top.pending_key), std::move(child)});
      top.pending_key = nullptr;
    }
    return {};
  }

  ReadLimits limits_;
  std::vector<Open> open_;
  std::unordered_map<std::string, NodePtr> anchors_;
  std::optional<NodePtr> root_;
  size_t documents_ = 0;
  size_t alias_nodes_ = 0;
};

}  // namespace

// Builds "path: message at line L column C", where the path and the position appear only when set.
std::string YamlError::to_string() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark) out += fmt::format(" at line {} column {}", mark->line, mark->column);
  return out;
}

// A fresh builder per call, so anchors, the document count and the alias total never carry over
// between calls.
std::expected<std::optional<NodePtr>, YamlError> read_document(std::string_view text, ReadLimits limits) {
  TreeBuilder builder(limits);
  return builder.run(text);
}

}  // namespace tovik::core::yaml
