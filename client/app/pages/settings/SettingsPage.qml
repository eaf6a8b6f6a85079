pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvane

// "/tab/settings/": the account, the core's ports and settings, the client's own addresses and
// scheduled updates, how the program starts, the diagnostics bundle, the website links and the
// version.
Page {
    id: page
    objectName: "settingsPage"
    title: qsTr("设置")

    SettingsPageState {
        id: pageState
        objectName: "pageState"
    }

    header: SysAppBar { title: qsTr("设置") }

    component SectionTitle: Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.leftMargin: 16
        textFormat: Text.PlainText
        font.bold: true
        color: Material.accent
    }

    ScrollView {
        id: scroller
        objectName: "settingsList"
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 0

            SectionTitle { text: qsTr("账号设置") }
            SettingsRow {
                title: qsTr("账号退出")
                value: ""
                onClicked: pageState.handleLogout()
                Label { text: "\u21AA"; font.pixelSize: 18 }
            }

            SectionTitle { text: qsTr("Clash 代理端口") }
            SettingsRow {
                title: "Http & Socks"
                value: String(pageState.mixedPort)
                onClicked: pageState.editPort("mixed")
            }
            SettingsRow {
                title: "Redir"
                value: String(pageState.redirPort)
                onClicked: pageState.editPort("redir")
            }
            SettingsRow {
                title: "Tproxy"
                value: String(pageState.tproxyPort)
                onClicked: pageState.editPort("tproxy")
            }

            SectionTitle { text: qsTr("Clash 设置") }
            SettingsRow {
                id: lanRow
                title: qsTr("允许局域网")
                onClicked: pageState.setAllowLan(!pageState.allowLan)
                Switch {
                    objectName: "allowLanSwitch"
                    checked: pageState.allowLan
                    Accessible.name: qsTr("允许局域网")
                    onToggled: pageState.setAllowLan(checked)
                }
            }
            SettingsRow {
                title: "IPv6"
                onClicked: pageState.setIpv6(!pageState.ipv6)
                Switch {
                    objectName: "ipv6Switch"
                    checked: pageState.ipv6
                    Accessible.name: "IPv6"
                    onToggled: pageState.setIpv6(checked)
                }
            }
            SettingsRow {
                title: qsTr("代理模式")
                value: pageState.modeText
                onClicked: OverlayService.openSheet(modeSheet, 220)
            }
            SettingsRow {
                title: qsTr("日志等级")
                value: pageState.logLevelText
                onClicked: OverlayService.openSheet(logLevelSheet, 320)
            }

            SectionTitle { text: qsTr("其他设置") }
            SettingsRow {
                title: "MMDB Url"
                value: pageState.mmdbUrl
                onClicked: pageState.editMmdbUrl()
                MmdbRefreshButton {
                    download: pageState.mmdb
                    onPressedForDownload: pageState.pressMmdb()
                }
            }
            SettingsRow {
                title: qsTr("延迟测试Url")
                value: pageState.delayTestUrl
                onClicked: pageState.editDelayTestUrl()
            }
            SettingsRow {
                title: qsTr("自动更新订阅")
                onClicked: pageState.setAutoUpdate(!pageState.autoUpdate)
                Switch {
                    objectName: "autoUpdateSwitch"
                    checked: pageState.autoUpdate
                    Accessible.name: qsTr("自动更新订阅")
                    onToggled: pageState.setAutoUpdate(checked)
                }
            }

            SectionTitle { text: qsTr("通用设置") }
            SettingsRow {
                title: qsTr("主题")
                value: pageState.themeText
                onClicked: OverlayService.openSheet(themeSheet, 220)
            }
            SettingsRow {
                title: qsTr("语言")
                value: pageState.languageText
                onClicked: OverlayService.openSheet(languageSheet, 220)
            }
            SettingsRow {
                title: qsTr("开机自启")
                onClicked: pageState.setAutostart(!pageState.autostart)
                Switch {
                    objectName: "autostartSwitch"
                    checked: pageState.autostart
                    Accessible.name: qsTr("开机自启")
                    onToggled: pageState.setAutostart(checked)
                }
            }
            SettingsRow {
                title: qsTr("静默启动")
                onClicked: pageState.setQuietStart(!pageState.quietStart)
                Switch {
                    objectName: "quietStartSwitch"
                    checked: pageState.quietStart
                    Accessible.name: qsTr("静默启动")
                    onToggled: pageState.setQuietStart(checked)
                }
            }
            SettingsRow {
                title: qsTr("启动时自动连接")
                onClicked: pageState.setAutoConnect(!pageState.autoConnect)
                Switch {
                    objectName: "autoConnectSwitch"
                    checked: pageState.autoConnect
                    Accessible.name: qsTr("启动时自动连接")
                    onToggled: pageState.setAutoConnect(checked)
                }
            }

            SectionTitle { text: qsTr("关于") }
            SettingsRow {
                title: qsTr("官网")
                value: pageState.homeUrl
                onClicked: pageState.openHome()
            }
            SettingsRow {
                title: qsTr("客服地址")
                value: pageState.serviceUrl
                onClicked: pageState.openService()
            }
            SettingsRow {
                title: qsTr("导出诊断信息")
                onClicked: {
                    diagnosticsDialog.currentFolder = pageState.diagnosticsFolder
                    diagnosticsDialog.selectedFile = pageState.diagnosticsTarget
                    diagnosticsDialog.open()
                }
            }
            SettingsRow {
                title: qsTr("版本号")
                value: pageState.version
                onClicked: pageState.checkUpdate()
            }
            Item { Layout.preferredHeight: 24 }
        }
    }

    // Where the diagnostics bundle goes: the user picks, the documents folder and a dated name
    // to begin with.
    FileDialog {
        id: diagnosticsDialog
        objectName: "diagnosticsDialog"
        title: qsTr("导出诊断信息")
        fileMode: FileDialog.SaveFile
        nameFilters: ["Zip (*.zip)"]
        defaultSuffix: "zip"
        onAccepted: pageState.exportDiagnostics(diagnosticsDialog.selectedFile)
    }

    // A selection sheet: one row per choice with a radio mark on the current one.
    component ChoiceSheet: Column {
        id: sheet
        property var choices
        property string current
        signal chosen(value: string)
        topPadding: 8
        Repeater {
            model: sheet.choices
            delegate: RadioDelegate {
                id: choice
                required property string value
                required property string label
                width: sheet.width
                text: choice.label
                checked: choice.value === sheet.current
                Accessible.name: choice.label
                onClicked: sheet.chosen(choice.value)
            }
        }
    }

    Component {
        id: modeSheet
        ChoiceSheet {
            objectName: "modeSheet"
            choices: pageState.modes
            current: pageState.mode
            onChosen: (value) => {
                pageState.setMode(value)
                OverlayService.closeSheet()
            }
        }
    }

    Component {
        id: themeSheet
        ChoiceSheet {
            objectName: "themeSheet"
            choices: pageState.themes
            current: pageState.theme
            onChosen: (value) => {
                pageState.setTheme(value)
                OverlayService.closeSheet()
            }
        }
    }

    Component {
        id: languageSheet
        ChoiceSheet {
            objectName: "languageSheet"
            choices: pageState.languages
            current: pageState.language
            onChosen: (value) => {
                pageState.setLanguage(value)
                OverlayService.closeSheet()
            }
        }
    }

    Component {
        id: logLevelSheet
        ChoiceSheet {
            objectName: "logLevelSheet"
            choices: pageState.logLevels
            current: pageState.logLevel
            onChosen: (value) => {
                pageState.setLogLevel(value)
                OverlayService.closeSheet()
            }
        }
    }
}
