import QtQuick
import Orvane

// "/tab/logs/" (placeholder until this screen is built).
PagePlaceholder {
    title: "日志"
}
