import QtQuick
import QtQuick.Controls
import Orvane
import OrvaneTest

// The sign-in screen at "/auth/login": field checks on pressing "登录", the busy flag while the
// request runs, the snack bar of each outcome, the way to registration and the eye button.
AuthScreenCase {
    id: login
    name: "LoginPage"

    readonly property string wrongPassword: '{"message":"邮箱或密码错误"}'

    function openLogin() {
        openScreen("/auth/login", "loginPage")
    }

    // The screen's texts; opening it lets a close request end the program.
    function test_titleAndTexts() {
        WindowManager.preventClose = true
        openLogin()
        compare(WindowManager.preventClose, false)
        compare(((view.page as Page).header as SysAppBar).title, "用户登录")
        compare(item("mainButton").text, "登录")
        compare(item("hintLabel").text, "如果您没有登录账号？")
        compare(item("linkButton").text, "点击注册")
        compare(item("账号").placeholderText, "账号")
        compare(item("密码").placeholderText, "密码")
        compare(item("账号").echoMode, TextInput.Normal)
        compare(item("密码").echoMode, TextInput.Password)
        verify(!item("backButton").visible, "the sign-in screen shows a back arrow")
    }

    // Sign-in accepts any account that is not blank; both texts go out trimmed.
    function test_validators_data() {
        return [
            {tag: "empty account", account: "", password: "secret",
             accountError: "请输入账号", passwordError: ""},
            {tag: "account of blanks", account: "    ", password: "secret",
             accountError: "请输入账号", passwordError: ""},
            {tag: "empty password", account: "user@example.com", password: "",
             accountError: "", passwordError: "请输入密码"},
            {tag: "password of blanks", account: "user@example.com", password: "   ",
             accountError: "", passwordError: "请输入密码"},
            {tag: "both empty", account: "", password: "",
             accountError: "请输入账号", passwordError: "请输入密码"},
            {tag: "account that is no e-mail address", account: "not-an-email", password: "x",
             accountError: "", passwordError: "", email: "not-an-email", secret: "x"},
            {tag: "Chinese account", account: "用户一", password: "secret",
             accountError: "", passwordError: "", email: "用户一", secret: "secret"},
            {tag: "blanks around both", account: "  user@example.com ", password: " pass word  ",
             accountError: "", passwordError: "", email: "user@example.com", secret: "pass word"},
        ]
    }

    function test_validators(row) {
        openLogin()
        AccountService.answer(422, login.wrongPassword)
        enter("账号", row.account)
        enter("密码", row.password)
        // Nothing is checked while typing.
        compare(errorOf("账号"), "")
        compare(errorOf("密码"), "")

        press("mainButton")
        compare(errorOf("账号"), row.accountError)
        compare(errorOf("密码"), row.passwordError)
        const accepted = row.accountError === "" && row.passwordError === ""
        compare(pageState().busy, accepted)
        if (!accepted) {
            wait(200)
            compare(AccountService.loginRequests, 0)
            compare(snacks, [])
            return
        }
        tryCompare(AccountService, "loginRequests", 1, 5000)
        compare(AccountService.lastBody.email, row.email)
        compare(AccountService.lastBody.password, row.secret)
        compare(AccountService.lastBody.inviteCode, "")
        verifyIdle("登录")
        verifySnackBar("登录失败: Exception: 邮箱或密码错误")
    }

    // A field fixed after a failed check loses its message at the next press.
    function test_messagesClearOnceFixed() {
        openLogin()
        AccountService.answer(422, login.wrongPassword)
        press("mainButton")
        compare(errorOf("账号"), "请输入账号")
        compare(errorOf("密码"), "请输入密码")
        enter("账号", "user@example.com")
        press("mainButton")
        compare(errorOf("账号"), "")
        compare(errorOf("密码"), "请输入密码")
        enter("密码", "secret")
        press("mainButton")
        compare(errorOf("密码"), "")
        tryCompare(AccountService, "loginRequests", 1, 5000)
        verifyIdle("登录")
    }

    function test_failureSnackBars_data() {
        return [
            {tag: "wrong password", status: 422, body: login.wrongPassword,
             text: "登录失败: Exception: 邮箱或密码错误"},
            {tag: "refused by the service", status: 200,
             body: '{"status":"fail","message":"账号已被封禁"}',
             text: "登录失败: Exception: 登录失败：Exception: 账号已被封禁"},
            {tag: "no message from the service", status: 200, body: '{"status":"fail"}',
             text: "登录失败: Exception: 登录失败：Exception: 登录失败，请检查用户名和密码"},
            {tag: "server error", status: 500, body: '{"message":"boom"}',
             text: "登录失败: Exception: 登录失败：服务器返回错误状态（HTTP 500 Error："
                   + AccountService.apiBase + "passport/auth/login）"},
            {tag: "network down", down: true,
             text: "登录失败: Exception: 登录失败：服务器拒绝连接（Connection refused）"},
        ]
    }

    // Every failure is one snack bar; the screen stays with the typed values and can be used.
    function test_failureSnackBars(row) {
        openLogin()
        if (row.down)
            AccountService.reachable = false
        else
            AccountService.answer(row.status, row.body)
        enter("账号", "user@example.com")
        enter("密码", "secret")
        press("mainButton")
        verifySnackBar(row.text)
        verifyIdle("登录")
        compare(Router.currentPath, "/auth/login")
        compare(visited, [])
        compare(view.page.objectName, "loginPage")
        compare(item("账号").text, "user@example.com")
        compare(item("密码").text, "secret")
        compare(AccountService.loginRequests, row.down ? 0 : 1)
    }

    // The answer comes late: meanwhile the button shows the progress circle and a second press,
    // Enter in the field or a direct call sends nothing; afterwards the button works again.
    function test_busyWhileSigningIn() {
        openLogin()
        AccountService.answer(422, login.wrongPassword)
        AccountService.delayMs = 2500
        enter("账号", "user@example.com")
        enter("密码", "secret")
        press("mainButton")
        verifyBusy()
        tryCompare(AccountService, "loginRequests", 1, 5000)

        press("mainButton")
        keyClick(Qt.Key_Return)
        pageState().submit("user@example.com", "secret")
        verifyBusy()
        wait(300)
        compare(AccountService.loginRequests, 1)
        compare(snacks, [])

        verifyIdle("登录")
        verifySnackBar("登录失败: Exception: 邮箱或密码错误")
        compare(AccountService.loginRequests, 1)

        AccountService.delayMs = 0
        press("mainButton")
        tryCompare(AccountService, "loginRequests", 2, 5000)
        verifyIdle("登录")
    }

    // Success: "登录成功", and the main window's home page replaces the sign-in screen.
    function test_successOpensTheMainWindow() {
        openLogin()
        AccountService.delayMs = 300
        enter("账号", " user@example.com ")
        enter("密码", "secret")
        press("mainButton")
        verifyBusy()
        verifySnackBar("登录成功")
        tryCompare(Router, "currentPath", "/tab/home", 3000)
        compare(Router.stack, ["/tab/home"])
        compare(visited, ["/tab/home"])
        tryVerify(() => view.page !== null && view.page.objectName === "stubPage", 3000,
                  "the sign-in screen did not close")
        compare(AccountService.loginRequests, 1)
        compare(AccountService.lastBody.email, "user@example.com")
    }

    // Signing in after a detour through registration leaves no sign-in screen under the main
    // window: the main window has no way back to it.
    function test_successAfterVisitingRegistrationLeavesNoWayBack() {
        openLogin()
        press("linkButton")
        tryVerify(() => view.page !== null && view.page.objectName === "registerPage", 3000,
                  "the registration screen did not show")
        press("linkButton")
        tryVerify(() => view.page !== null && view.page.objectName === "loginPage", 3000,
                  "the sign-in screen did not show again")
        enter("账号", "user@example.com")
        enter("密码", "secret")
        press("mainButton")
        verifySnackBar("登录成功")
        tryCompare(Router, "currentPath", "/tab/home", 3000)
        compare(Router.stack, ["/tab/home"])
        verify(!Router.canPop, "the main window can go back to the sign-in screen")
    }

    function test_linkOpensRegistration() {
        openLogin()
        press("linkButton")
        compare(Router.stack, ["/auth/login", "/auth/register"])
        tryVerify(() => view.page !== null && view.page.objectName === "registerPage", 3000,
                  "the registration screen did not show")
        // The registration screen has no back arrow even with the sign-in screen below it.
        verify(Router.canPop)
        verify(!item("backButton").visible, "the registration screen shows a back arrow")
    }

    function test_eyeButtonShowsAndHidesThePassword() {
        openLogin()
        enter("密码", "secret")
        const field = item("密码") as TextField
        const eye = item("密码-eye")
        compare(field.echoMode, TextInput.Password)
        verify(String(eye.icon.source).endsWith("/eye.png"), String(eye.icon.source))
        mouseClick(eye)
        compare(field.echoMode, TextInput.Normal)
        verify(String(eye.icon.source).endsWith("/eye_off.png"), String(eye.icon.source))
        compare(pageState().passwordVisible, true)
        mouseClick(eye)
        compare(field.echoMode, TextInput.Password)
        verify(String(eye.icon.source).endsWith("/eye.png"), String(eye.icon.source))
        compare(field.text, "secret")
        // The account field has no eye.
        compare(findChild(view.page, "账号-eye").visible, false)
    }
}
