import QtQuick
import QtQuick.Controls
import Orvane
import OrvaneTest

// The registration screen at "/auth/register": the e-mail, length and confirmation checks on
// pressing "注册", the busy flag, the snack bar of each outcome, the way back to sign-in and the
// two eye buttons.
AuthScreenCase {
    id: registration
    name: "RegisterPage"

    readonly property string emailTaken: '{"message":"该邮箱已被注册"}'
    readonly property string emailTakenText: "注册失败: Exception: 该邮箱已被注册"

    function openRegistration() {
        openScreen("/auth/register", "registerPage")
    }

    // Fills the three fields and presses "注册"; gives whether the form let the request go.
    function submitForm(account: string, password: string, confirmation: string): bool {
        enter("账号", account)
        enter("密码", password)
        enter("确认密码", confirmation)
        compare(errorOf("账号"), "")
        compare(errorOf("密码"), "")
        compare(errorOf("确认密码"), "")
        press("mainButton")
        return pageState().busy
    }

    // The screen's texts; unlike sign-in it leaves the window's close handling alone.
    function test_titleAndTexts() {
        WindowManager.preventClose = true
        openRegistration()
        compare(WindowManager.preventClose, true)
        WindowManager.preventClose = false
        compare(((view.page as Page).header as SysAppBar).title, "注册账号")
        compare(item("mainButton").text, "注册")
        compare(item("hintLabel").text, "如果您已经有登录账号？")
        compare(item("linkButton").text, "点击登录")
        compare(item("账号").placeholderText, "账号")
        compare(item("密码").placeholderText, "密码")
        compare(item("确认密码").placeholderText, "确认密码")
        compare(item("账号").echoMode, TextInput.Normal)
        compare(item("密码").echoMode, TextInput.Password)
        compare(item("确认密码").echoMode, TextInput.Password)
        verify(!item("backButton").visible, "the registration screen shows a back arrow")
    }

    // The account must be an e-mail address by ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$
    // after trimming.
    function test_emailValidator_data() {
        const bad = "请输入正确的邮箱格式"
        return [
            {tag: "empty", account: "", error: "请输入账号"},
            {tag: "blanks only", account: "   ", error: "请输入账号"},
            {tag: "no at sign", account: "user", error: bad},
            {tag: "no dot after the at sign", account: "user@example", error: bad},
            {tag: "one letter after the last dot", account: "user@example.c", error: bad},
            {tag: "two letters after the last dot", account: "user@example.cn", error: ""},
            {tag: "every allowed sign", account: "USER.Name+tag%1_x-y@sub-domain.Example.ORG",
             error: ""},
            {tag: "digit in the last part", account: "user@example.c0m", error: bad},
            {tag: "underscore in the domain", account: "user@exa_mple.com", error: bad},
            {tag: "two at signs", account: "user@@example.com", error: bad},
            {tag: "nothing before the at sign", account: "@example.com", error: bad},
            {tag: "blank inside", account: "user name@example.com", error: bad},
            {tag: "Chinese name", account: "用户@example.com", error: bad},
            {tag: "Chinese domain", account: "user@例子.com", error: bad},
            {tag: "blanks around", account: "  user@example.cn  ", error: "",
             sent: "user@example.cn"},
        ]
    }

    function test_emailValidator(row) {
        openRegistration()
        AccountService.answer(400, registration.emailTaken)
        const sent = submitForm(row.account, "secret1", "secret1")
        compare(errorOf("账号"), row.error)
        compare(errorOf("密码"), "")
        compare(errorOf("确认密码"), "")
        compare(sent, row.error === "")
        if (row.error !== "") {
            wait(200)
            compare(AccountService.registerRequests, 0)
            return
        }
        tryCompare(AccountService, "registerRequests", 1, 5000)
        compare(AccountService.lastBody.email, row.sent !== undefined ? row.sent : row.account)
        verifyIdle("注册")
        verifySnackBar(registration.emailTakenText)
    }

    // At least six characters after trimming; the confirmation must equal the password, both
    // trimmed.
    function test_passwordValidators_data() {
        const tooShort = "密码长度至少6个字符"
        const differs = "两次输入的密码不一致"
        return [
            {tag: "both empty", password: "", confirmation: "",
             passwordError: "请输入密码", confirmError: "请确认密码"},
            {tag: "password of blanks", password: "   ", confirmation: "   ",
             passwordError: "请输入密码", confirmError: "请确认密码"},
            {tag: "five characters", password: "12345", confirmation: "12345",
             passwordError: tooShort, confirmError: ""},
            {tag: "five characters in blanks", password: "  12345  ", confirmation: "12345",
             passwordError: tooShort, confirmError: ""},
            {tag: "six characters", password: "123456", confirmation: "123456",
             passwordError: "", confirmError: "", secret: "123456"},
            {tag: "six Chinese characters", password: "密码密码密码", confirmation: "密码密码密码",
             passwordError: "", confirmError: "", secret: "密码密码密码"},
            {tag: "confirmation empty", password: "123456", confirmation: "",
             passwordError: "", confirmError: "请确认密码"},
            {tag: "confirmation of blanks", password: "123456", confirmation: "    ",
             passwordError: "", confirmError: "请确认密码"},
            {tag: "confirmation differs", password: "123456", confirmation: "1234567",
             passwordError: "", confirmError: differs},
            {tag: "confirmation differs in case", password: "secret1", confirmation: "Secret1",
             passwordError: "", confirmError: differs},
            {tag: "confirmation differs only by blanks around", password: " 123456",
             confirmation: "123456  ", passwordError: "", confirmError: "", secret: "123456"},
            {tag: "confirmation without a password", password: "", confirmation: "abcdef",
             passwordError: "请输入密码", confirmError: differs},
        ]
    }

    function test_passwordValidators(row) {
        openRegistration()
        AccountService.answer(400, registration.emailTaken)
        const sent = submitForm("user@example.com", row.password, row.confirmation)
        compare(errorOf("账号"), "")
        compare(errorOf("密码"), row.passwordError)
        compare(errorOf("确认密码"), row.confirmError)
        const accepted = row.passwordError === "" && row.confirmError === ""
        compare(sent, accepted)
        if (!accepted) {
            wait(200)
            compare(AccountService.registerRequests, 0)
            return
        }
        tryCompare(AccountService, "registerRequests", 1, 5000)
        compare(AccountService.lastBody.password, row.secret)
        compare(AccountService.lastBody.inviteCode, "")
        verifyIdle("注册")
        verifySnackBar(registration.emailTakenText)
    }

    // Every field failing at once shows every message.
    function test_allMessagesAtOnce() {
        openRegistration()
        press("mainButton")
        compare(errorOf("账号"), "请输入账号")
        compare(errorOf("密码"), "请输入密码")
        compare(errorOf("确认密码"), "请确认密码")
        verify(!pageState().busy)
        wait(200)
        compare(AccountService.registerRequests, 0)
    }

    function test_failureSnackBars_data() {
        return [
            {tag: "e-mail address taken", status: 400, body: registration.emailTaken,
             text: registration.emailTakenText},
            {tag: "refused by the service", status: 200,
             body: '{"status":"fail","message":"邮箱已被注册"}',
             text: "注册失败: Exception: 注册失败：Exception: 邮箱已被注册"},
            {tag: "no message from the service", status: 200, body: '{"status":"x"}',
             text: "注册失败: Exception: 注册失败：Exception: 注册失败，请检查输入信息"},
            {tag: "server error", status: 500, body: '{"message":"boom"}',
             text: "注册失败: Exception: 注册失败：服务器返回错误状态（HTTP 500 Error："
                   + AccountService.apiBase + "passport/auth/register）"},
            {tag: "network down", down: true,
             text: "注册失败: Exception: 注册失败：服务器拒绝连接（Connection refused）"},
        ]
    }

    function test_failureSnackBars(row) {
        openRegistration()
        if (row.down)
            AccountService.reachable = false
        else
            AccountService.answer(row.status, row.body)
        verify(submitForm("user@example.com", "secret1", "secret1"), "the form held the request")
        verifySnackBar(row.text)
        verifyIdle("注册")
        compare(Router.currentPath, "/auth/register")
        compare(visited, [])
        compare(view.page.objectName, "registerPage")
        compare(item("账号").text, "user@example.com")
        compare(item("密码").text, "secret1")
        compare(item("确认密码").text, "secret1")
        compare(AccountService.registerRequests, row.down ? 0 : 1)
    }

    function test_busyWhileRegistering() {
        openRegistration()
        AccountService.answer(400, registration.emailTaken)
        AccountService.delayMs = 2500
        verify(submitForm("user@example.com", "secret1", "secret1"), "the form held the request")
        verifyBusy()
        tryCompare(AccountService, "registerRequests", 1, 5000)

        press("mainButton")
        pageState().submit("user@example.com", "secret1", "secret1")
        verifyBusy()
        wait(300)
        compare(AccountService.registerRequests, 1)
        compare(snacks, [])

        verifyIdle("注册")
        verifySnackBar(registration.emailTakenText)
        compare(AccountService.registerRequests, 1)

        AccountService.delayMs = 0
        press("mainButton")
        tryCompare(AccountService, "registerRequests", 2, 5000)
        verifyIdle("注册")
    }

    // Success: "注册成功", then "/tab", 100 ms later "/tab/home/", 500 ms later the home page
    // replaces the current route.
    function test_successOpensTheMainWindow() {
        openRegistration()
        AccountService.delayMs = 300
        verify(submitForm("new.user@example.com", "secret1", "secret1"),
               "the form held the request")
        verifyBusy()
        verifySnackBar("注册成功")
        tryVerify(() => registration.visited.length >= 3, 3000, "the three navigations")
        compare(visited, ["/tab", "/tab/home", "/tab/home"])
        compare(Router.stack, ["/tab/home"])
        tryVerify(() => view.page !== null && view.page.objectName === "stubPage", 3000,
                  "the registration screen did not close")
        compare(AccountService.registerRequests, 1)
        compare(AccountService.lastBody.email, "new.user@example.com")
        compare(AccountService.lastBody.password, "secret1")
    }

    function test_linkReturnsToSignIn() {
        openRegistration()
        press("linkButton")
        compare(Router.stack, ["/auth/login"])
        tryVerify(() => view.page !== null && view.page.objectName === "loginPage", 3000,
                  "the sign-in screen did not show")
    }

    // Each password field has its own eye; neither changes the other.
    function test_eyeButtons() {
        openRegistration()
        enter("密码", "secret1")
        enter("确认密码", "secret1")
        const password = item("密码") as TextField
        const confirmation = item("确认密码") as TextField
        mouseClick(item("密码-eye"))
        compare(password.echoMode, TextInput.Normal)
        compare(confirmation.echoMode, TextInput.Password)
        verify(String(item("密码-eye").icon.source).endsWith("/eye_off.png"))
        verify(String(item("确认密码-eye").icon.source).endsWith("/eye.png"))
        mouseClick(item("确认密码-eye"))
        compare(password.echoMode, TextInput.Normal)
        compare(confirmation.echoMode, TextInput.Normal)
        mouseClick(item("密码-eye"))
        compare(password.echoMode, TextInput.Password)
        compare(confirmation.echoMode, TextInput.Normal)
        mouseClick(item("确认密码-eye"))
        compare(confirmation.echoMode, TextInput.Password)
        compare(pageState().passwordVisible, false)
        compare(pageState().confirmVisible, false)
        compare(password.text, "secret1")
        compare(confirmation.text, "secret1")
    }
}
