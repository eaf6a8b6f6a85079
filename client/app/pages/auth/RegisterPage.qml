pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane

// "/auth/register": create an account with an e-mail address and a password.
Page {
    id: page
    objectName: "registerPage"
    title: qsTr("注册账号")

    RegisterPageState {
        id: state
        objectName: "pageState"
    }

    header: SysAppBar {
        title: qsTr("注册账号")
        automaticallyImplyLeading: false
    }

    AuthCard {
        anchors.centerIn: parent
        width: Math.min(page.width - 64, 420)
        buttonText: qsTr("注册")
        busy: state.busy
        hintText: qsTr("如果您已经有登录账号？")
        linkText: qsTr("点击登录")
        onSubmitted: state.submit(account.text, password.text, confirmation.text)
        onLinkActivated: state.showSignIn()

        AuthField {
            id: account
            label: qsTr("账号")
            iconSource: "qrc:/Orvane/assets/person.png"
            errorText: state.accountError
        }
        AuthField {
            id: password
            label: qsTr("密码")
            iconSource: "qrc:/Orvane/assets/lock.png"
            password: true
            revealed: state.passwordVisible
            errorText: state.passwordError
            onToggleRevealed: state.passwordVisible = !state.passwordVisible
        }
        AuthField {
            id: confirmation
            label: qsTr("确认密码")
            iconSource: "qrc:/Orvane/assets/lock_outline.png"
            password: true
            revealed: state.confirmVisible
            errorText: state.confirmError
            onToggleRevealed: state.confirmVisible = !state.confirmVisible
        }
    }
}
