#include "util/failure.h"

#include <optional>

namespace orvanta::util {

Failure::Failure(std::string text) : node_(std::make_shared<Node>()) {
    node_->text = std::move(text);
    node_->fullText = node_->text;
}

Failure Failure::wrap(std::string_view prefix, const Failure& cause) {
    auto n = std::make_shared<Node>();
    n->text = std::string(prefix);
    n->fullText = n->text.empty() ? cause.text() : n->text + ": " + cause.text();
    n->cause = cause.node_;
    return Failure(std::move(n));
}

std::optional<Failure> Failure::cause() const {
    if (!node_->cause) return std::nullopt;
    // Nodes are immutable once built, so sharing the cause's node is safe.
    return Failure(std::const_pointer_cast<Node>(node_->cause));
}

}  // namespace orvanta::util
