// Reading records straight from JSON text, in one pass of Boost.JSON's push parser: no tree is
// built for values whose codec has a shape (records, lists, maps, scalars); each event of the
// parser lands in the field it belongs to. The field lists and the rules are json_mapping.h's,
// so the text reader and the tree reader agree on every value, error texts included. A value
// whose codec is the program's own (no shape) is collected into a tree and handed to that
// codec. Included at the end of json_mapping.h; use that header.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace JsonMapping {

// The texts of a stream's messages, kept from one decode to the next: a stream repeats most of
// them (a connection's id, host and chain, second after second), and a decode given the pool
// takes each text it has seen from it instead of making it anew. A snapshot then allocates only
// its new texts, equal texts share one copy, and comparing them is comparing pointers. Texts no
// decode has used since the one before are let go, so the pool holds two messages' texts at
// most; long texts are not kept.
class TextPool {
public:
    // The text of `utf8`, from the pool when it is there.
    QString text(std::string_view utf8);
    // While it lives, the decodes of this thread take their texts from `pool` (both readers, so
    // a program's own codec that reads a tree shares them too).
    class Use {
    public:
        explicit Use(TextPool& pool);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        TextPool* _previous;
    };
    // One decode is over: texts that neither it nor the one before used are let go.
    void turn();
    qsizetype size() const { return _texts.size(); }

private:
    struct Entry {
        QString text;
        mutable quint64 used;  // the last turn that used it (marked through a lookup)
    };
    QHash<QByteArray, Entry> _texts;
    quint64 _turn = 0;
};

}  // namespace JsonMapping

namespace JsonMapping::stream {

struct ValueOps;

// One field of a record: where its value goes and what its absence means.
struct FieldOps {
    std::string_view key;
    const ValueOps* value;
    void* (*storage)(void* record);  // fieldStorage()
    void (*absent)(void* record);    // fieldAbsent()
};

struct RecordOps {
    const char* name;
    const FieldOps* fields;
    int count;
};

struct ListOps {
    const ValueOps* element;
    void* (*append)(void* list);  // a new element at the end
};

struct MapOps {
    const ValueOps* element;
    void* (*insert)(void* map, const QString& key);  // the value under `key`, made anew
};

// How values of one type take the parser's events: a scalar is stored at once, a container
// opens a frame that its later events fill, a tree value is collected and then decoded.
struct ValueOps {
    enum class Kind { Scalar, Record, List, Map, Tree } kind;
    const char* expected;  // named in "expected ..., got ..."
    // Scalar: stores the value; false when it is absent (see fromScalar).
    bool (*scalar)(void* target, const Scalar& value) = nullptr;
    // Tree: decodes the collected value (never null); false when it is absent.
    bool (*tree)(void* target, const Json& value) = nullptr;
    const RecordOps* record = nullptr;
    const ListOps* list = nullptr;
    const MapOps* map = nullptr;
};

template <class T>
const ValueOps& valueOps();

// The member type of a Field (declared only, for decltype).
template <class R, class M>
M fieldMemberType(const Field<R, M>&);

template <class R, class Fields, std::size_t... I>
auto fieldTable(const Fields& fields, std::index_sequence<I...>) {
    return std::array<FieldOps, sizeof...(I)>{FieldOps{
        std::get<I>(fields).key,
        &valueOps<typename FieldValue<decltype(fieldMemberType(std::get<I>(fields)))>::type>(),
        [](void* record) -> void* {
            static const auto declared = R::jsonFields();
            return &fieldStorage(*static_cast<R*>(record), std::get<I>(declared));
        },
        [](void* record) {
            static const auto declared = R::jsonFields();
            fieldAbsent(*static_cast<R*>(record), std::get<I>(declared));
        },
    }...};
}

template <class R>
const RecordOps& recordOps() {
    static const auto fields = [] {
        const auto declared = R::jsonFields();
        constexpr std::size_t count = std::tuple_size_v<decltype(declared)>;
        static_assert(count <= 64, "a record reads at most 64 fields");
        return fieldTable<R>(declared, std::make_index_sequence<count>());
    }();
    static const RecordOps ops{R::jsonName, fields.data(), static_cast<int>(fields.size())};
    return ops;
}

template <class T>
concept ShapedCodec = requires {
    JsonCodec<T>::shape;
};

template <class T>
const ValueOps& valueOps() {
    using Kind = ValueOps::Kind;
    if constexpr (!ShapedCodec<T>) {
        static const ValueOps ops{
            .kind = Kind::Tree, .expected = "a value", .tree = [](void* target, const Json& value) {
                std::optional<T> read = JsonCodec<T>::read(value);
                if (read)
                    *static_cast<T*>(target) = std::move(*read);
                return read.has_value();
            }};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::Scalar) {
        static const ValueOps ops{.kind = Kind::Scalar,
                                  .expected = ScalarRules<T>::expected,
                                  .scalar = [](void* target, const Scalar& value) {
                                      std::optional<T> read = fromScalar<T>(value);
                                      if (read)
                                          *static_cast<T*>(target) = std::move(*read);
                                      return read.has_value();
                                  }};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::Record) {
        static const ValueOps ops{
            .kind = Kind::Record, .expected = T::jsonName, .record = &recordOps<T>()};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::List) {
        using E = typename T::value_type;
        static const ListOps list{&valueOps<E>(), [](void* target) -> void* {
                                      auto& out = *static_cast<T*>(target);
                                      out.emplace_back();
                                      return &out.back();
                                  }};
        static const ValueOps ops{.kind = Kind::List, .expected = "a list", .list = &list};
        return ops;
    } else {
        using E = std::decay_t<decltype(*std::declval<T&>().find(QString()))>;
        static const MapOps map{&valueOps<E>(), [](void* target, const QString& key) -> void* {
                                    auto& out = *static_cast<T*>(target);
                                    out.insert(key, E{});
                                    return out.find(key);
                                }};
        static const ValueOps ops{.kind = Kind::Map, .expected = "an object", .map = &map};
        return ops;
    }
}

// Parses `text` and reads its value into `optional`, a std::optional of the type of `ops` that
// `emplace` fills and `reset` empties: empty for JSON null. Throws JsonMappingError.
void read(std::string_view text, const ValueOps& ops, void* (*emplace)(void* optional),
          void* optional, void (*reset)(void* optional));

}  // namespace JsonMapping::stream

namespace JsonMapping {

namespace stream {

template <class T>
std::optional<T> decodeInto(std::string_view text) {
    std::optional<T> out;
    read(
        text, valueOps<T>(),
        [](void* optional) -> void* {
            return &static_cast<std::optional<T>*>(optional)->emplace();
        },
        &out, [](void* optional) { static_cast<std::optional<T>*>(optional)->reset(); });
    return out;
}

}  // namespace stream

template <class T>
std::optional<T> decode(std::string_view text) {
    return stream::decodeInto<T>(text);
}

// Reads JSON text as decode() does, taking its texts from `pool` (one message of a stream).
template <class T>
std::optional<T> decode(std::string_view text, TextPool& pool) {
    std::optional<T> out;
    {
        const TextPool::Use use(pool);
        out = stream::decodeInto<T>(text);
    }
    pool.turn();
    return out;
}

}  // namespace JsonMapping
