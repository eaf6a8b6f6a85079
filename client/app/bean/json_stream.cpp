#include "app/bean/json_mapping.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace JsonMapping::stream {

namespace {

using boost::system::error_code;
using Text = boost::json::string_view;

std::string_view view(Text text) {
    return {text.data(), text.size()};
}

// The parser's handler: a stack of the values being filled, from the root inwards.
class Reader {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Reader(const ValueOps& root, void* (*emplace)(void*), void* optional) : _emplace(emplace) {
        _stack.reserve(16);
        _stack.push_back(Frame{.kind = FrameKind::Root, .ops = &root, .target = optional});
    }

    // The error that stopped the parser, when a rule did.
    const std::string& failure() const { return _failure; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec) {
        return guard(ec, [&] { begin(Container::Object); });
    }
    bool on_object_end(std::size_t size, error_code& ec) {
        return guard(ec, [&] { end(Container::Object, size); });
    }
    bool on_array_begin(error_code& ec) {
        return guard(ec, [&] { begin(Container::Array); });
    }
    bool on_array_end(std::size_t size, error_code& ec) {
        return guard(ec, [&] { end(Container::Array, size); });
    }
    bool on_key_part(Text part, std::size_t, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_chars(part);
            else
                _key.append(part.data(), part.size());
        });
    }
    bool on_key(Text last, std::size_t, error_code& ec) {
        return guard(ec, [&] { key(whole(_key, last)); });
    }
    bool on_string_part(Text part, std::size_t, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_chars(part);
            else
                _text.append(part.data(), part.size());
        });
    }
    bool on_string(Text last, std::size_t, error_code& ec) {
        return guard(ec, [&] {
            if (inTree()) {
                _tree.push_string(last);
                return;
            }
            scalar(Scalar{Scalar::Kind::Text, whole(_text, last)});
            _text.clear();
        });
    }
    bool on_number_part(Text, error_code&) { return true; }
    bool on_int64(std::int64_t value, Text, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_int64(value);
            else
                scalar(Scalar{Scalar::Kind::Integer, {}, value});
        });
    }
    bool on_uint64(std::uint64_t value, Text, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_uint64(value);
            else
                scalar(Scalar{Scalar::Kind::Unsigned, {}, 0, value});
        });
    }
    bool on_double(double value, Text, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_double(value);
            else
                scalar(Scalar{Scalar::Kind::Real, {}, 0, 0, value});
        });
    }
    bool on_bool(bool value, error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_bool(value);
            else
                scalar(Scalar{Scalar::Kind::Boolean, {}, 0, 0, 0, value});
        });
    }
    bool on_null(error_code& ec) {
        return guard(ec, [&] {
            if (inTree())
                _tree.push_null();
            else
                null();
        });
    }
    bool on_comment_part(Text, error_code&) { return true; }
    bool on_comment(Text, error_code&) { return true; }

private:
    enum class FrameKind { Root, Record, List, Map, Skip, Tree };
    enum class Container { Object, Array };

    struct Frame {
        FrameKind kind;
        const ValueOps* ops = nullptr;
        void* target = nullptr;
        int field = -1;          // Record: the field whose value is being read
        int next = 0;            // Record: the field after the one read last
        std::uint64_t seen = 0;  // Record: the fields that had a value
        int depth = 0;           // Skip, Tree: containers open inside the value
    };

    // Where the next value goes; no ops for the value of a key no field declares.
    struct Slot {
        const ValueOps* ops;
        void* target;
    };

    template <class F>
    bool guard(error_code& ec, F&& step) {
        try {
            step();
            return true;
        } catch (const JsonMappingError& e) {
            _failure = path() + e.what();
        } catch (const std::exception& e) {
            _failure = e.what();
        }
        ec = boost::json::error::exception;
        return false;
    }

    // The fields being read when a rule failed, outermost first ("Snapshot.connections: ").
    std::string path() const {
        std::string out;
        for (const Frame& frame : _stack) {
            if (frame.kind == FrameKind::Record && frame.field >= 0) {
                const RecordOps& record = *frame.ops->record;
                out += record.name;
                out += '.';
                out += record.fields[frame.field].key;
                out += ": ";
            }
        }
        return out;
    }

    static std::string_view whole(std::string& parts, Text last) {
        if (parts.empty())
            return view(last);
        parts.append(last.data(), last.size());
        return parts;
    }

    bool inTree() const {
        const FrameKind kind = _stack.back().kind;
        return kind == FrameKind::Tree;
    }

    Slot slot() {
        Frame& top = _stack.back();
        switch (top.kind) {
            case FrameKind::Root:
                return {top.ops, _emplace(top.target)};
            case FrameKind::Record: {
                if (top.field < 0)
                    return {nullptr, nullptr};
                const FieldOps& field = top.ops->record->fields[top.field];
                return {field.value, field.storage(top.target)};
            }
            case FrameKind::List:
                return {top.ops->list->element, top.ops->list->append(top.target)};
            case FrameKind::Map:
                return {top.ops->map->element, top.ops->map->insert(top.target, _mapKey)};
            case FrameKind::Skip:
            case FrameKind::Tree:
                break;
        }
        return {nullptr, nullptr};
    }

    // The value at the top frame's slot is absent: missing, null, or naming no constant
    // (`shown` is the value then, for the error).
    void absent(const char* shown) {
        Frame& top = _stack.back();
        switch (top.kind) {
            case FrameKind::Root:
                _rootAbsent = true;
                break;
            case FrameKind::Record:
                if (const int field = std::exchange(top.field, -1); field >= 0) {
                    // Not named in front of its own error: the record's rule names it.
                    top.ops->record->fields[field].absent(top.target);
                }
                break;
            case FrameKind::List:
                elementFailure("a list element", shown);
            case FrameKind::Map:
                elementFailure("a map value", shown);
            case FrameKind::Skip:
            case FrameKind::Tree:
                break;
        }
    }

    [[noreturn]] static void elementFailure(const char* what, const char* shown) {
        throw JsonMappingError(
            std::string(what) +
            (shown ? std::string(" holds an unknown value ") + shown : std::string(" holds null")));
    }

    // The value at the top frame's slot is complete.
    void done(bool present) {
        Frame& top = _stack.back();
        if (top.kind == FrameKind::Record && top.field >= 0) {
            if (present)
                top.seen |= std::uint64_t(1) << top.field;
            top.field = -1;
        }
    }

    void scalar(const Scalar& value) {
        if (_stack.back().kind == FrameKind::Skip)
            return;
        const Slot at = slot();
        if (!at.ops)
            return;
        bool present = false;
        switch (at.ops->kind) {
            case ValueOps::Kind::Scalar:
                present = at.ops->scalar(at.target, value);
                break;
            case ValueOps::Kind::Tree:
                present = at.ops->tree(at.target, jsonOf(value));
                break;
            case ValueOps::Kind::Record:
                wrongRecordType(*at.ops, scalarTypeName(value));
            case ValueOps::Kind::List:
            case ValueOps::Kind::Map:
                throwWrongTypeName(at.ops->expected, scalarTypeName(value));
        }
        if (!present)
            absent(dumpCompact(jsonOf(value)).constData());
        done(present);
    }

    void null() {
        if (_stack.back().kind == FrameKind::Skip)
            return;
        absent(nullptr);
        done(false);
    }

    void key(std::string_view name) {
        Frame& top = _stack.back();
        switch (top.kind) {
            case FrameKind::Record: {
                // Writers mostly send the keys in the order the record declares them: the field
                // after the last one is tried first.
                const RecordOps& record = *top.ops->record;
                const int guess = top.next < record.count ? top.next : 0;
                top.field = -1;
                for (int n = 0; n < record.count; ++n) {
                    const int i = (guess + n) % record.count;
                    if (record.fields[i].key == name) {
                        top.field = i;
                        top.next = i + 1;
                        break;
                    }
                }
                break;
            }
            case FrameKind::Map:
                _mapKey = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
                break;
            case FrameKind::Tree:
                _tree.push_key(Text(name.data(), name.size()));
                break;
            case FrameKind::Root:
            case FrameKind::List:
            case FrameKind::Skip:
                break;
        }
        _key.clear();
    }

    void begin(Container container) {
        Frame& top = _stack.back();
        if (top.kind == FrameKind::Skip || top.kind == FrameKind::Tree) {
            ++top.depth;
            return;
        }
        const Slot at = slot();
        if (!at.ops) {
            _stack.push_back(Frame{.kind = FrameKind::Skip, .depth = 1});
            return;
        }
        const char* got = container == Container::Object ? "object" : "array";
        switch (at.ops->kind) {
            case ValueOps::Kind::Record:
                if (container != Container::Object)
                    wrongRecordType(*at.ops, got);
                _stack.push_back(
                    Frame{.kind = FrameKind::Record, .ops = at.ops, .target = at.target});
                return;
            case ValueOps::Kind::List:
                if (container != Container::Array)
                    throwWrongTypeName(at.ops->expected, got);
                _stack.push_back(
                    Frame{.kind = FrameKind::List, .ops = at.ops, .target = at.target});
                return;
            case ValueOps::Kind::Map:
                if (container != Container::Object)
                    throwWrongTypeName(at.ops->expected, got);
                _stack.push_back(Frame{.kind = FrameKind::Map, .ops = at.ops, .target = at.target});
                return;
            case ValueOps::Kind::Tree:
                // Collected in memory that lives as long as the value's decoding.
                _treeMemory = boost::json::make_shared_resource<boost::json::monotonic_resource>();
                _tree.reset(_treeMemory);
                _stack.push_back(
                    Frame{.kind = FrameKind::Tree, .ops = at.ops, .target = at.target, .depth = 1});
                return;
            case ValueOps::Kind::Scalar:
                throwWrongTypeName(at.ops->expected, got);
        }
    }

    void end(Container container, std::size_t size) {
        Frame& top = _stack.back();
        switch (top.kind) {
            case FrameKind::Skip:
                if (--top.depth == 0) {
                    _stack.pop_back();
                    done(false);
                }
                return;
            case FrameKind::Tree: {
                if (container == Container::Object)
                    _tree.push_object(size);
                else
                    _tree.push_array(size);
                if (--top.depth > 0)
                    return;
                const Frame tree = top;
                const Json value = _tree.release();
                _stack.pop_back();
                const bool present = tree.ops->tree(tree.target, value);
                _treeMemory = {};
                if (!present)
                    absent(dumpCompact(value).constData());
                done(present);
                return;
            }
            case FrameKind::Record: {
                const RecordOps& record = *top.ops->record;
                for (int i = 0; i < record.count; ++i) {
                    if ((top.seen & (std::uint64_t(1) << i)) == 0)
                        record.fields[i].absent(top.target);
                }
                break;
            }
            case FrameKind::List:
            case FrameKind::Map:
            case FrameKind::Root:
                break;
        }
        _stack.pop_back();
        done(true);
    }

    [[noreturn]] static void wrongRecordType(const ValueOps& ops, const char* got) {
        throw JsonMappingError(std::string(ops.expected) + ": expected a JSON object, got " + got);
    }

    static Json jsonOf(const Scalar& value) {
        switch (value.kind) {
            case Scalar::Kind::Text:
                return Json(Text(value.text.data(), value.text.size()));
            case Scalar::Kind::Integer:
                return Json(value.integer);
            case Scalar::Kind::Unsigned:
                return Json(value.unsignedInteger);
            case Scalar::Kind::Real:
                return Json(value.real);
            case Scalar::Kind::Boolean:
                return Json(value.boolean);
        }
        return Json();
    }

public:
    bool rootAbsent() const { return _rootAbsent; }

private:
    void* (*_emplace)(void*);
    std::vector<Frame> _stack;
    std::string _key;   // a key that arrives in parts
    std::string _text;  // a string that arrives in parts
    QString _mapKey;
    boost::json::storage_ptr _treeMemory;
    boost::json::value_stack _tree;
    std::string _failure;
    bool _rootAbsent = false;
};

}  // namespace

void read(std::string_view text, const ValueOps& ops, void* (*emplace)(void*), void* optional,
          void (*reset)(void*)) {
    boost::json::parse_options options;
    options.max_depth = 128;  // as the tree parser: bounds what a hostile text can nest
    boost::json::basic_parser<Reader> parser(options, ops, emplace, optional);
    error_code error;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    if (!error && used < text.size())
        error = boost::json::error::extra_data;
    if (error) {
        reset(optional);
        const std::string& failure = parser.handler().failure();
        throw JsonMappingError(failure.empty() ? "invalid JSON: " + error.message() : failure);
    }
    if (parser.handler().rootAbsent())
        reset(optional);
}

}  // namespace JsonMapping::stream

namespace JsonMapping {

namespace {

// Longer texts (log payloads, paths) rarely repeat and would make the pool large.
constexpr std::size_t kPooledTextBytes = 256;

QString makeText(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

thread_local TextPool* currentPool = nullptr;

}  // namespace

QString textOf(std::string_view utf8) {
    return currentPool ? currentPool->text(utf8) : makeText(utf8);
}

TextPool::Use::Use(TextPool& pool) : _previous(std::exchange(currentPool, &pool)) {}

TextPool::Use::~Use() {
    currentPool = _previous;
}

QString TextPool::text(std::string_view utf8) {
    if (utf8.size() > kPooledTextBytes) {
        return makeText(utf8);
    }
    // The bytes are looked up where they are, without a copy.
    const QByteArray key =
        QByteArray::fromRawData(utf8.data(), static_cast<qsizetype>(utf8.size()));
    if (const auto found = _texts.constFind(key); found != _texts.constEnd()) {
        found->used = _turn;
        return found->text;
    }
    QString text = makeText(utf8);
    _texts.insert(QByteArray(utf8.data(), static_cast<qsizetype>(utf8.size())), {text, _turn});
    return text;
}

void TextPool::turn() {
    _texts.removeIf([this](const auto& entry) { return entry.value().used + 1 < _turn; });
    ++_turn;
}

}  // namespace JsonMapping
