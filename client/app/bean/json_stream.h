// Reading records straight from JSON text, in one pass of Boost.JSON's push parser: no tree is
// built for values whose codec has a shape (records, lists, maps, scalars); each event of the
// parser lands in the field it belongs to. The field lists and the rules are json_mapping.h's,
// so the text reader and the tree reader agree on every value, error texts included. A value
// whose codec is the program's own (no shape) is collected into a tree and handed to that
// codec. Included at the end of json_mapping.h; use that header.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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
    bool (*scalar)(void* target, const Scalar& value);
    // Tree: decodes the collected value (never null); false when it is absent.
    bool (*tree)(void* target, const Json& value);
    const RecordOps* record;
    const ListOps* list;
    const MapOps* map;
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
    if constexpr (!ShapedCodec<T>) {
        static const ValueOps ops{ValueOps::Kind::Tree,
                                  "a value",
                                  nullptr,
                                  [](void* target, const Json& value) {
                                      std::optional<T> read = JsonCodec<T>::read(value);
                                      if (read)
                                          *static_cast<T*>(target) = std::move(*read);
                                      return read.has_value();
                                  },
                                  nullptr,
                                  nullptr,
                                  nullptr};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::Scalar) {
        static const ValueOps ops{ValueOps::Kind::Scalar,
                                  ScalarRules<T>::expected,
                                  [](void* target, const Scalar& value) {
                                      std::optional<T> read = fromScalar<T>(value);
                                      if (read)
                                          *static_cast<T*>(target) = std::move(*read);
                                      return read.has_value();
                                  },
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::Record) {
        static const ValueOps ops{ValueOps::Kind::Record, T::jsonName, nullptr, nullptr,
                                  &recordOps<T>(),        nullptr,     nullptr};
        return ops;
    } else if constexpr (JsonCodec<T>::shape == JsonShape::List) {
        using E = typename T::value_type;
        static const ListOps list{&valueOps<E>(), [](void* target) -> void* {
                                      auto& out = *static_cast<T*>(target);
                                      out.emplace_back();
                                      return &out.back();
                                  }};
        static const ValueOps ops{
            ValueOps::Kind::List, "a list", nullptr, nullptr, nullptr, &list, nullptr};
        return ops;
    } else {
        using E = std::decay_t<decltype(*std::declval<T&>().find(QString()))>;
        static const MapOps map{&valueOps<E>(), [](void* target, const QString& key) -> void* {
                                    auto& out = *static_cast<T*>(target);
                                    out.insert(key, E{});
                                    return out.find(key);
                                }};
        static const ValueOps ops{
            ValueOps::Kind::Map, "an object", nullptr, nullptr, nullptr, nullptr, &map};
        return ops;
    }
}

// Parses `text` and reads its value into `optional`, a std::optional of the type of `ops` that
// `emplace` fills and `reset` empties: empty for JSON null. Throws JsonMappingError.
void read(std::string_view text, const ValueOps& ops, void* (*emplace)(void* optional),
          void* optional, void (*reset)(void* optional));

}  // namespace JsonMapping::stream

namespace JsonMapping {

template <class T>
std::optional<T> decode(std::string_view text) {
    std::optional<T> out;
    stream::read(
        text, stream::valueOps<T>(),
        [](void* optional) -> void* {
            return &static_cast<std::optional<T>*>(optional)->emplace();
        },
        &out, [](void* optional) { static_cast<std::optional<T>*>(optional)->reset(); });
    return out;
}

}  // namespace JsonMapping
