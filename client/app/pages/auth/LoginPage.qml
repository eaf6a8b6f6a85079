pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane

// "/auth/login": sign in with an account and a password.
Page {
    id: page
    objectName: "loginPage"
    title: qsTr("用户登录")

    LoginPageState {
        id: state
        objectName: "pageState"
    }

    header: SysAppBar {
        title: qsTr("用户登录")
        automaticallyImplyLeading: false
    }

    AuthCard {
        anchors.centerIn: parent
        width: Math.min(page.width - 64, 420)
        buttonText: qsTr("登录")
        busy: state.busy
        hintText: qsTr("如果您没有登录账号？")
        linkText: qsTr("点击注册")
        onSubmitted: state.submit(account.text, password.text)
        onLinkActivated: state.showRegistration()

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
    }
}
