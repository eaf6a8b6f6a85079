import QtQuick
import Orvane

// "/tab/proxys/" (placeholder until this screen is built).
PagePlaceholder {
    title: "代理"
}
