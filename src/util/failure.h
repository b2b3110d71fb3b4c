#pragma once
// Failures are values: an immutable, shared chain of a text, an optional typed record and an
// optional cause. Typed records (api::Error, sshclient::HostKeyError, ...) are found through any
// wrapping with find<T>().

#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace orvanta::util {

class Failure {
public:
    // A plain failure with a text and no record.
    explicit Failure(std::string text);

    // A failure carrying a typed record; the text is what the failure says about itself.
    template <class R>
    static Failure typed(R record, std::string text) {
        Failure f{std::move(text)};
        f.node_->record = std::make_shared<const R>(std::move(record));
        f.node_->recordType = std::type_index(typeid(R));
        return f;
    }

    // A typed failure that also keeps the failure it came from: its text is "text: cause text",
    // and records of the cause stay findable.
    template <class R>
    static Failure typed(R record, std::string text, const Failure& cause) {
        Failure f = wrap(text, cause);
        f.node_->record = std::make_shared<const R>(std::move(record));
        f.node_->recordType = std::type_index(typeid(R));
        return f;
    }

    // "prefix: cause text", keeping the cause findable.
    static Failure wrap(std::string_view prefix, const Failure& cause);

    // The whole text: this link's own text, then ": " and the cause's text for wrapped failures.
    const std::string& text() const { return node_->fullText; }
    // Only this link's own text.
    const std::string& ownText() const { return node_->text; }

    // The first record of type R along the chain, starting with this link; nullptr when none.
    template <class R>
    const R* find() const {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (n->record && n->recordType == std::type_index(typeid(R))) {
                return static_cast<const R*>(n->record.get());
            }
        }
        return nullptr;
    }
    template <class R>
    bool is() const { return find<R>() != nullptr; }

    // The wrapped failure, if any.
    std::optional<Failure> cause() const;

private:
    struct Node {
        std::string text;
        std::string fullText;
        std::shared_ptr<const void> record;
        std::type_index recordType{typeid(void)};
        std::shared_ptr<const Node> cause;
    };
    explicit Failure(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(std::string text) { return std::unexpected(Failure(std::move(text))); }
inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }
inline std::unexpected<Failure> wrapFail(std::string_view prefix, const Failure& cause) {
    return std::unexpected(Failure::wrap(prefix, cause));
}

}  // namespace orvanta::util
