import QtQuick
import Orvane

// "/tab/home/" (placeholder until this screen is built).
PagePlaceholder {
    title: "首页"
}
