// The program's enumerations with their wire values (the constant's own name) and display
// values. They live in a Q_NAMESPACE so QML can use them; the free functions toWire/fromWire
// and the EnumInfo tables are what the JSON mapping and the screens use from C++.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>
#include <utility>

namespace TypeEnum {
Q_NAMESPACE

enum class GroupType { Selector, URLTest, Fallback, LoadBalance };
Q_ENUM_NS(GroupType)

enum class VehicleType { HTTP, File, Compatible };
Q_ENUM_NS(VehicleType)

enum class UsedProxy { DIRECT, REJECT, GLOBAL };
Q_ENUM_NS(UsedProxy)

enum class Mode { Rule, Global, Direct };
Q_ENUM_NS(Mode)

enum class ProfileType { URL, FILE };
Q_ENUM_NS(ProfileType)

enum class LogLevel { debug, info, warning, error, silent };
Q_ENUM_NS(LogLevel)

enum class DataUnit { Byte, KB, MB, GB, TB, PB };
Q_ENUM_NS(DataUnit)

enum class SortType { Default, Name, Delay };
Q_ENUM_NS(SortType)

enum class MenuType { Sort };
Q_ENUM_NS(MenuType)

}  // namespace TypeEnum

using TypeEnum::DataUnit;
using TypeEnum::GroupType;
using TypeEnum::LogLevel;
using TypeEnum::MenuType;
using TypeEnum::Mode;
using TypeEnum::ProfileType;
using TypeEnum::SortType;
using TypeEnum::UsedProxy;
using TypeEnum::VehicleType;

// Wire table of an enumeration: every constant with its wire value, in declaration order.
template <class E>
struct EnumInfo;

#define ORVANE_ENUM_INFO(Enum, ...)                                     \
    template <>                                                         \
    struct EnumInfo<Enum> {                                             \
        static constexpr const char* name = #Enum;                      \
        static constexpr auto entries =                                 \
            std::to_array<std::pair<Enum, const char*>>({__VA_ARGS__}); \
    };

ORVANE_ENUM_INFO(GroupType, {GroupType::Selector, "Selector"}, {GroupType::URLTest, "URLTest"},
                 {GroupType::Fallback, "Fallback"}, {GroupType::LoadBalance, "LoadBalance"})
ORVANE_ENUM_INFO(VehicleType, {VehicleType::HTTP, "HTTP"}, {VehicleType::File, "File"},
                 {VehicleType::Compatible, "Compatible"})
ORVANE_ENUM_INFO(UsedProxy, {UsedProxy::DIRECT, "DIRECT"}, {UsedProxy::REJECT, "REJECT"},
                 {UsedProxy::GLOBAL, "GLOBAL"})
ORVANE_ENUM_INFO(Mode, {Mode::Rule, "Rule"}, {Mode::Global, "Global"}, {Mode::Direct, "Direct"})
ORVANE_ENUM_INFO(ProfileType, {ProfileType::URL, "URL"}, {ProfileType::FILE, "FILE"})
ORVANE_ENUM_INFO(LogLevel, {LogLevel::debug, "debug"}, {LogLevel::info, "info"},
                 {LogLevel::warning, "warning"}, {LogLevel::error, "error"},
                 {LogLevel::silent, "silent"})
ORVANE_ENUM_INFO(DataUnit, {DataUnit::Byte, "Byte"}, {DataUnit::KB, "KB"}, {DataUnit::MB, "MB"},
                 {DataUnit::GB, "GB"}, {DataUnit::TB, "TB"}, {DataUnit::PB, "PB"})
ORVANE_ENUM_INFO(SortType, {SortType::Default, "Default"}, {SortType::Name, "Name"},
                 {SortType::Delay, "Delay"})
ORVANE_ENUM_INFO(MenuType, {MenuType::Sort, "Sort"})

#undef ORVANE_ENUM_INFO

template <class E>
concept WireEnum = requires {
    EnumInfo<E>::entries;
};

// The wire value of a constant: its name.
template <WireEnum E>
QString toWire(E value) {
    for (const auto& [constant, wire] : EnumInfo<E>::entries) {
        if (constant == value)
            return QString::fromLatin1(wire);
    }
    return {};
}

// The first constant whose wire value equals `text` exactly (case-sensitive), or nothing.
template <WireEnum E>
std::optional<E> fromWire(QStringView text) {
    for (const auto& [constant, wire] : EnumInfo<E>::entries) {
        if (text == QLatin1StringView(wire))
            return constant;
    }
    return std::nullopt;
}

// All constants, and all wire values, in declaration order.
template <WireEnum E>
QList<E> valueConstants() {
    QList<E> out;
    for (const auto& entry : EnumInfo<E>::entries)
        out.append(entry.first);
    return out;
}

template <WireEnum E>
QStringList valueList() {
    QStringList out;
    for (const auto& entry : EnumInfo<E>::entries)
        out.append(QString::fromLatin1(entry.second));
    return out;
}

// Display values. GroupType, Mode and DataUnit show their wire value; LogLevel shows it in
// capitals. The other enumerations have no display value of their own.
QString displayValue(GroupType value);
QString displayValue(Mode value);
QString displayValue(DataUnit value);
QString displayValue(LogLevel value);

// SortType's names shown in the sort menu: "默认", "名称", "延迟".
QString showName(SortType value);
QStringList showNameList();
