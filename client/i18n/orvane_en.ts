<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AppConfigBase</name>
    <message>
        <source>未设置代理端口</source>
        <translation>No proxy port is set</translation>
    </message>
    <message>
        <source>端口 %1 已被占用，请在设置中更换端口</source>
        <translation>Port %1 is in use; choose another port in Settings</translation>
    </message>
    <message>
        <source>内核无法监听端口 %1: %2</source>
        <translation>The core cannot listen on port %1: %2</translation>
    </message>
    <message>
        <source>设置系统代理失败: </source>
        <translation>Could not set the system proxy: </translation>
    </message>
</context>
<context>
    <name>AppDrawer</name>
    <message>
        <source>购买会员</source>
        <translation>Buy membership</translation>
    </message>
    <message>
        <source>当前速度 %1</source>
        <translation>Current speed %1</translation>
    </message>
</context>
<context>
    <name>AppWidget</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
</context>
<context>
    <name>AuthCard</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
</context>
<context>
    <name>AuthField</name>
    <message>
        <source>隐藏密码</source>
        <translation>Hide password</translation>
    </message>
    <message>
        <source>显示密码</source>
        <translation>Show password</translation>
    </message>
</context>
<context>
    <name>AuthForm</name>
    <message>
        <source>请输入账号</source>
        <translation>Enter your account</translation>
    </message>
    <message>
        <source>请输入正确的邮箱格式</source>
        <translation>Enter a valid e-mail address</translation>
    </message>
    <message>
        <source>请输入密码</source>
        <translation>Enter your password</translation>
    </message>
    <message>
        <source>密码长度至少6个字符</source>
        <translation>The password needs at least 6 characters</translation>
    </message>
    <message>
        <source>请确认密码</source>
        <translation>Confirm your password</translation>
    </message>
    <message>
        <source>两次输入的密码不一致</source>
        <translation>The two passwords do not match</translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>AuthManager</name>
    <message>
        <source>登录失败：</source>
        <translation>Sign-in failed: </translation>
    </message>
    <message>
        <source>登录失败：网络错误</source>
        <translation>Sign-in failed: network error</translation>
    </message>
    <message>
        <source>登录失败，请检查用户名和密码</source>
        <translation>Sign-in failed; check your user name and password</translation>
    </message>
    <message>
        <source>登录失败：网络连接错误</source>
        <translation>Sign-in failed: connection error</translation>
    </message>
    <message>
        <source>登录失败：服务器响应解析错误</source>
        <translation>Sign-in failed: the server&apos;s answer could not be read</translation>
    </message>
    <message>
        <source>登录失败：连接超时</source>
        <translation>Sign-in failed: the connection timed out</translation>
    </message>
    <message>
        <source>登录失败：响应超时</source>
        <translation>Sign-in failed: no answer in time</translation>
    </message>
    <message>
        <source>注册失败：</source>
        <translation>Registration failed: </translation>
    </message>
    <message>
        <source>注册失败：网络错误</source>
        <translation>Registration failed: network error</translation>
    </message>
    <message>
        <source>注册失败，请检查输入信息</source>
        <translation>Registration failed; check what you entered</translation>
    </message>
    <message>
        <source>注册失败：网络连接错误</source>
        <translation>Registration failed: connection error</translation>
    </message>
    <message>
        <source>注册失败：服务器响应解析错误</source>
        <translation>Registration failed: the server&apos;s answer could not be read</translation>
    </message>
    <message>
        <source>注册失败：连接超时</source>
        <translation>Registration failed: the connection timed out</translation>
    </message>
    <message>
        <source>注册失败：响应超时</source>
        <translation>Registration failed: no answer in time</translation>
    </message>
    <message>
        <source>用户名和密码不能为空</source>
        <translation>User name and password must not be empty</translation>
    </message>
</context>
<context>
    <name>AutoConnect</name>
    <message>
        <source>自动连接失败: </source>
        <translation>Could not connect automatically: </translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>CloudConfig</name>
    <message>
        <source>%1 不是 http 或 https 地址: %2</source>
        <translation>%1 is not an http or https address: %2</translation>
    </message>
</context>
<context>
    <name>ConnectionsPage</name>
    <message>
        <source>连接</source>
        <translation>Connections</translation>
    </message>
    <message>
        <source>域名</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>网络</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>类型</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>节点链</source>
        <translation>Chain</translation>
    </message>
    <message>
        <source>规则</source>
        <translation>Rule</translation>
    </message>
    <message>
        <source>进程</source>
        <translation>Process</translation>
    </message>
    <message>
        <source>速率</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>下载</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>来源IP</source>
        <translation>Source IP</translation>
    </message>
    <message>
        <source>连接时间</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>筛选域名、规则、节点或进程</source>
        <translation>Filter by host, rule, node or process</translation>
    </message>
    <message>
        <source>筛选连接</source>
        <translation>Filter connections</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>继续刷新</source>
        <translation>Resume updates</translation>
    </message>
    <message>
        <source>暂停刷新</source>
        <translation>Pause updates</translation>
    </message>
    <message>
        <source>连接信息</source>
        <translation>Connection details</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>连接中</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>已断开</source>
        <translation>Closed</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>断开连接</source>
        <translation>Close connection</translation>
    </message>
    <message>
        <source>连接列表</source>
        <translation>Connection list</translation>
    </message>
</context>
<context>
    <name>ConnectionsPageState</name>
    <message>
        <source>连接(总量: 上传 </source>
        <translation>Connections (total: up </translation>
    </message>
    <message>
        <source> / 下载 </source>
        <translation> / down </translation>
    </message>
    <message>
        <source>  数据已过期，正在重新连接…</source>
        <translation>  out of date, reconnecting…</translation>
    </message>
    <message>
        <source>断开所有连接（仅筛选出的连接）</source>
        <translation>Close all connections (only those filtered)</translation>
    </message>
    <message>
        <source>断开所有连接</source>
        <translation>Close all connections</translation>
    </message>
    <message>
        <source>网络</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>类型</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>域名</source>
        <translation>Host</translation>
    </message>
    <message>
        <source>来源</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>进程</source>
        <translation>Process</translation>
    </message>
    <message>
        <source>路径</source>
        <translation>Path</translation>
    </message>
    <message>
        <source>规则</source>
        <translation>Rule</translation>
    </message>
    <message>
        <source>代理</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>下载</source>
        <translation>Download</translation>
    </message>
</context>
<context>
    <name>CoreConfigBase</name>
    <message>
        <source>无法启用TUN模式: </source>
        <translation>Cannot enable TUN mode: </translation>
    </message>
    <message>
        <source>无法关闭TUN模式: </source>
        <translation>Cannot disable TUN mode: </translation>
    </message>
</context>
<context>
    <name>DiagnosticsBundle</name>
    <message>
        <source>无法写入 </source>
        <translation>Cannot write </translation>
    </message>
</context>
<context>
    <name>ErrorScreen</name>
    <message>
        <source>初始化失败</source>
        <translation>Start-up failed</translation>
    </message>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
</context>
<context>
    <name>GlobalConfigManager</name>
    <message>
        <source>云端配置包含无效地址（%1）</source>
        <translation>The cloud configuration holds an invalid address (%1)</translation>
    </message>
</context>
<context>
    <name>HomePage</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
    <message>
        <source>账号:</source>
        <translation>Account:</translation>
    </message>
    <message>
        <source>套餐:</source>
        <translation>Plan:</translation>
    </message>
    <message>
        <source>到期:</source>
        <translation>Expires:</translation>
    </message>
    <message>
        <source>流量使用</source>
        <translation>Traffic used</translation>
    </message>
    <message>
        <source>Tun模式:</source>
        <translation>TUN mode:</translation>
    </message>
    <message>
        <source>Tun模式</source>
        <translation>TUN mode</translation>
    </message>
</context>
<context>
    <name>HomePageState</name>
    <message>
        <source>未知</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>正在连接VPN...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>正在断开VPN...</source>
        <translation>Disconnecting...</translation>
    </message>
    <message>
        <source>VPN已成功连接</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>VPN已断开连接</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>已用 %1 / 共 %2</source>
        <translation>%1 used of %2</translation>
    </message>
    <message>
        <source>套餐已到期</source>
        <translation>The plan has expired</translation>
    </message>
    <message>
        <source>套餐将于 %1 天后到期</source>
        <translation>The plan expires in %1 days</translation>
    </message>
    <message>
        <source>流量已用 %1%</source>
        <translation>%1% of the traffic used</translation>
    </message>
    <message>
        <source>，</source>
        <translation>, </translation>
    </message>
    <message>
        <source>发生未知错误</source>
        <translation>An unknown error occurred</translation>
    </message>
    <message>
        <source>请注意 tun 模式需要以管理员运行该软件，否则将无法启用代理</source>
        <translation>Note: TUN mode needs the program to run as administrator, or the proxy cannot be enabled</translation>
    </message>
</context>
<context>
    <name>HttpClient</name>
    <message>
        <source>服务器返回错误状态（HTTP %1%2：%3）</source>
        <translation>The server answered with an error status (HTTP %1%2: %3)</translation>
    </message>
    <message>
        <source>没有保存下载内容的文件名（%1）</source>
        <translation>No file name to save the download to (%1)</translation>
    </message>
    <message>
        <source>无法创建文件夹（%1）</source>
        <translation>Could not create the folder (%1)</translation>
    </message>
    <message>
        <source>无法写入文件（%1：%2）</source>
        <translation>Could not write the file (%1: %2)</translation>
    </message>
    <message>
        <source>没有收到响应内容（%1）</source>
        <translation>The reply had no content (%1)</translation>
    </message>
    <message>
        <source>无法保存文件（%1：%2）</source>
        <translation>Could not save the file (%1: %2)</translation>
    </message>
    <message>
        <source>无法读取服务器的响应（%1：%2）</source>
        <translation>Could not read the server’s reply (%1: %2)</translation>
    </message>
    <message>
        <source>内核数据流连接失败（%1：%2）</source>
        <translation>Could not connect to the core’s data stream (%1: %2)</translation>
    </message>
    <message>
        <source>%1 字节</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>服务器拒绝连接</source>
        <translation>The server refused the connection</translation>
    </message>
    <message>
        <source>连接被服务器中断</source>
        <translation>The server closed the connection</translation>
    </message>
    <message>
        <source>找不到服务器</source>
        <translation>Server not found</translation>
    </message>
    <message>
        <source>连接超时</source>
        <translation>The connection timed out</translation>
    </message>
    <message>
        <source>安全连接（TLS）建立失败</source>
        <translation>The secure connection (TLS) could not be set up</translation>
    </message>
    <message>
        <source>代理连接失败</source>
        <translation>The connection through the proxy failed</translation>
    </message>
    <message>
        <source>网络连接失败</source>
        <translation>The network connection failed</translation>
    </message>
    <message>
        <source>网络请求失败</source>
        <translation>The network request failed</translation>
    </message>
    <message>
        <source>连接超时（%1 毫秒内未能连上 %2）</source>
        <translation>The connection timed out (could not reach %2 within %1 ms)</translation>
    </message>
    <message>
        <source>响应超时（%1 毫秒内没有收到 %2 的数据）</source>
        <translation>The reply timed out (no data from %2 within %1 ms)</translation>
    </message>
    <message>
        <source>请求超时（%1 毫秒内未完成：%2）</source>
        <translation>The request timed out (not finished within %1 ms: %2)</translation>
    </message>
    <message>
        <source>下载停滞（%1 秒内只收到 %2 字节：%3）</source>
        <translation>The download stalled (only %2 bytes in %1 s: %3)</translation>
    </message>
    <message>
        <source>连接被服务器中断（%1 没有回应）</source>
        <translation>The server closed the connection (%1 sent no reply)</translation>
    </message>
    <message>
        <source>连接被服务器中断（%1 的响应不完整）</source>
        <translation>The server closed the connection (the reply of %1 is incomplete)</translation>
    </message>
    <message>
        <source>响应过大（超过 %1 上限：%2）</source>
        <translation>The reply is too large (over the %1 limit: %2)</translation>
    </message>
    <message>
        <source>响应头过大（超过 %1 上限：%2）</source>
        <translation>The reply’s headers are too large (over the %1 limit: %2)</translation>
    </message>
    <message>
        <source>服务器的响应不是有效的 HTTP（%1：%2）</source>
        <translation>The server’s reply is not valid HTTP (%1: %2)</translation>
    </message>
    <message>
        <source>服务器的响应使用了不支持的内容编码（%1：%2）</source>
        <translation>The server’s reply uses an unsupported content encoding (%1: %2)</translation>
    </message>
    <message>
        <source>无法解压服务器的响应（%1：%2）</source>
        <translation>Could not decompress the server’s reply (%1: %2)</translation>
    </message>
    <message>
        <source>只能下载 http 或 https 地址（%1）</source>
        <translation>Only http or https addresses can be downloaded (%1)</translation>
    </message>
    <message>
        <source>不是有效的 http 或 https 地址（%1）</source>
        <translation>Not a valid http or https address (%1)</translation>
    </message>
    <message>
        <source>重定向次数过多（超过 %1 次，最后一次来自 %2）</source>
        <translation>Too many redirects (more than %1, the last from %2)</translation>
    </message>
    <message>
        <source>拒绝重定向到非 http 或 https 地址（%1 重定向到 %2）</source>
        <translation>Refused a redirect to an address that is not http or https (%1 redirects to %2)</translation>
    </message>
    <message>
        <source>拒绝从 https 重定向到 http（%1 重定向到 %2）</source>
        <translation>Refused a redirect from https to http (%1 redirects to %2)</translation>
    </message>
    <message>
        <source>%1（%2）</source>
        <extracomment>The failure, then Qt&apos;s own words for it in parentheses.</extracomment>
        <translation>%1 (%2)</translation>
    </message>
</context>
<context>
    <name>IndexDesktopPage</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
</context>
<context>
    <name>IndexDesktopPageState</name>
    <message>
        <source>退出程序</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
</context>
<context>
    <name>InitFlow</name>
    <message>
        <source>无法连接到内核，请尝试重启应用</source>
        <translation>Cannot reach the core; try restarting the program</translation>
    </message>
</context>
<context>
    <name>InitPage</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
</context>
<context>
    <name>LoadingWidget</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
    <message>
        <source>正在初始下载 Country.mmdb 文件</source>
        <translation>Downloading Country.mmdb for the first time</translation>
    </message>
</context>
<context>
    <name>LoginPage</name>
    <message>
        <source>用户登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>如果您没有登录账号？</source>
        <translation>No account yet?</translation>
    </message>
    <message>
        <source>点击注册</source>
        <translation>Register</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
</context>
<context>
    <name>LoginPageState</name>
    <message>
        <source>登录失败: </source>
        <translation>Sign-in failed: </translation>
    </message>
    <message>
        <source>登录成功</source>
        <translation>Signed in</translation>
    </message>
</context>
<context>
    <name>LogsPage</name>
    <message>
        <source>日志</source>
        <translation>Logs</translation>
    </message>
    <message>
        <source>搜索日志</source>
        <translation>Search logs</translation>
    </message>
    <message>
        <source>日志等级</source>
        <translation>Log level</translation>
    </message>
    <message>
        <source>回到底部</source>
        <translation>Back to the end</translation>
    </message>
    <message>
        <source>清理</source>
        <translation>Clear</translation>
    </message>
</context>
<context>
    <name>MainMenu</name>
    <message>
        <source>首页</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>代理</source>
        <translation>Proxies</translation>
    </message>
    <message>
        <source>日志</source>
        <translation>Logs</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>Connections</translation>
    </message>
    <message>
        <source>订阅</source>
        <translation>Profiles</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>MmdbDownload</name>
    <message>
        <source>下载中，请稍等</source>
        <translation>Downloading, please wait</translation>
    </message>
    <message>
        <source>下载完成，请重启应用以启用新的MMDB</source>
        <translation>Download complete; restart the program to use the new MMDB</translation>
    </message>
</context>
<context>
    <name>MmdbRefreshButton</name>
    <message>
        <source>更新MMDB</source>
        <translation>Update MMDB</translation>
    </message>
</context>
<context>
    <name>OffButton</name>
    <message>
        <source>点击断开</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>正在断开...</source>
        <translation>Disconnecting...</translation>
    </message>
</context>
<context>
    <name>OnButton</name>
    <message>
        <source>点击连接</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>正在连接...</source>
        <translation>Connecting...</translation>
    </message>
</context>
<context>
    <name>PagePlaceholder</name>
    <message>
        <source>该页面正在建设中</source>
        <translation>This page is under construction</translation>
    </message>
</context>
<context>
    <name>ProfileController</name>
    <message>
        <source>没有可导入的订阅</source>
        <translation>Nothing to import</translation>
    </message>
    <message>
        <source>文件不存在: %1</source>
        <translation>File not found: %1</translation>
    </message>
    <message>
        <source>订阅目录不存在: %1</source>
        <translation>The profiles folder does not exist: %1</translation>
    </message>
    <message>
        <source>无法复制文件: %1</source>
        <translation>Cannot copy the file: %1</translation>
    </message>
    <message>
        <source>未知的订阅类型</source>
        <translation>Unknown profile type</translation>
    </message>
    <message>
        <source>只能更新URL订阅</source>
        <translation>Only URL profiles can be updated</translation>
    </message>
    <message>
        <source>订阅不存在: %1</source>
        <translation>No such profile: %1</translation>
    </message>
    <message>
        <source>更新异常: </source>
        <translation>Update failed: </translation>
    </message>
    <message>
        <source>导入成功（%1）</source>
        <translation>Imported (%1)</translation>
    </message>
    <message>
        <source>更新成功（%1）</source>
        <translation>Updated (%1)</translation>
    </message>
</context>
<context>
    <name>ProfileGuard</name>
    <message>
        <source>订阅返回的不是有效配置（%1）</source>
        <translation>The subscription is not a valid profile (%1)</translation>
    </message>
    <message>
        <source>无法读取文件</source>
        <translation>the file cannot be read</translation>
    </message>
    <message>
        <source>内容为空</source>
        <translation>it is empty</translation>
    </message>
    <message>
        <source>收到 HTML 页面</source>
        <translation>an HTML page came back</translation>
    </message>
    <message>
        <source>无法解析</source>
        <translation>it cannot be parsed</translation>
    </message>
    <message>
        <source>没有代理或代理组</source>
        <translation>it has no proxies or proxy groups</translation>
    </message>
    <message>
        <source>无法保存订阅文件（%1：%2）</source>
        <translation>Could not save the subscription file (%1: %2)</translation>
    </message>
    <message>
        <source>订阅文件名无效: %1</source>
        <translation>Invalid subscription file name: %1</translation>
    </message>
</context>
<context>
    <name>ProfileUpdater</name>
    <message>
        <source>订阅「%1」自动更新失败: %2</source>
        <translation>Automatic update of “%1” failed: %2</translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>订阅「%1」已自动更新（经内核代理下载）</source>
        <translation>Subscription “%1” was updated automatically (downloaded through the core’s proxy)</translation>
    </message>
</context>
<context>
    <name>ProfilesPage</name>
    <message>
        <source>订阅</source>
        <translation>Profiles</translation>
    </message>
    <message>
        <source>新增</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>点击选择文件</source>
        <translation>Click to choose a file</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>ProfilesPageState</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>确定移除？</source>
        <translation>Remove it?</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>导入异常: </source>
        <translation>Import failed: </translation>
    </message>
</context>
<context>
    <name>ProxyDelayText</name>
    <message>
        <source>超时</source>
        <translation>Timeout</translation>
    </message>
</context>
<context>
    <name>ProxyRowDelegate</name>
    <message>
        <source>测试延迟</source>
        <translation>Test delay</translation>
    </message>
    <message>
        <source>测试 %1 的延迟</source>
        <translation>Test the delay of %1</translation>
    </message>
    <message>
        <source>测试延迟: %1</source>
        <translation>Test delay: %1</translation>
    </message>
</context>
<context>
    <name>ProxysController</name>
    <message>
        <source>代理列表中没有 GLOBAL 代理组</source>
        <translation>The proxy list has no GLOBAL group</translation>
    </message>
</context>
<context>
    <name>ProxysPage</name>
    <message>
        <source>代理</source>
        <translation>Proxies</translation>
    </message>
    <message>
        <source>排序</source>
        <translation>Sort</translation>
    </message>
    <message>
        <source>代理组</source>
        <translation>Proxy groups</translation>
    </message>
    <message>
        <source>当前: %1</source>
        <translation>Current: %1</translation>
    </message>
    <message>
        <source>暂无可选代理节点</source>
        <translation>No proxies to choose from</translation>
    </message>
    <message>
        <source>测延迟</source>
        <translation>Test delays</translation>
    </message>
</context>
<context>
    <name>RegisterPage</name>
    <message>
        <source>注册账号</source>
        <translation>Register</translation>
    </message>
    <message>
        <source>注册</source>
        <translation>Register</translation>
    </message>
    <message>
        <source>如果您已经有登录账号？</source>
        <translation>Already have an account?</translation>
    </message>
    <message>
        <source>点击登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>确认密码</source>
        <translation>Confirm password</translation>
    </message>
</context>
<context>
    <name>RegisterPageState</name>
    <message>
        <source>注册失败: </source>
        <translation>Registration failed: </translation>
    </message>
    <message>
        <source>注册成功</source>
        <translation>Registered</translation>
    </message>
</context>
<context>
    <name>Request</name>
    <message>
        <source>无效的账户接口地址: </source>
        <translation>Invalid account API address: </translation>
    </message>
    <message>
        <source>Authorization 含有不允许的字符</source>
        <translation>The credential contains characters that are not allowed</translation>
    </message>
    <message>
        <source>经内核代理下载</source>
        <translation>downloaded through the core’s proxy</translation>
    </message>
    <message>
        <source>直连下载</source>
        <translation>downloaded directly</translation>
    </message>
    <message>
        <source>直连失败：%1；经内核代理重试也失败：%2</source>
        <translation>Direct download failed: %1; the retry through the core’s proxy failed too: %2</translation>
    </message>
    <message>
        <source>服务器的响应不是 JSON 对象（%1）</source>
        <translation>The server’s reply is not a JSON object (%1)</translation>
    </message>
    <message>
        <source>无法读取内核的配置检查结果（%1）</source>
        <translation>Could not read the core’s check of the profile (%1)</translation>
    </message>
    <message>
        <source>内核返回的代理列表为空</source>
        <translation>The core returned an empty proxy list</translation>
    </message>
    <message>
        <source>&quot;tag_name&quot; 不是文本</source>
        <translation>&quot;tag_name&quot; is not text</translation>
    </message>
    <message>
        <source>版本查询没有返回版本号</source>
        <translation>The version lookup returned no version</translation>
    </message>
    <message>
        <source>订阅文件名的百分号编码无效（%1）</source>
        <translation>The subscription’s file name has invalid percent-encoding (%1)</translation>
    </message>
    <message>
        <source>订阅文件名不是 UTF-8 编码（%1）</source>
        <translation>The subscription’s file name is not UTF-8 (%1)</translation>
    </message>
    <message>
        <source>响应头 &quot;%1&quot; 重复出现</source>
        <translation>The header &quot;%1&quot; appears more than once</translation>
    </message>
    <message>
        <source>响应头 &quot;profile-update-interval&quot; 不是整数（%1）</source>
        <translation>The header &quot;profile-update-interval&quot; is not an integer (%1)</translation>
    </message>
</context>
<context>
    <name>SelectableCard</name>
    <message>
        <source>流量 %1</source>
        <translation>Traffic %1</translation>
    </message>
    <message>
        <source>更新中</source>
        <translation>Updating</translation>
    </message>
    <message>
        <source>更新</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>修改名称</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>修改源</source>
        <translation>Change source</translation>
    </message>
    <message>
        <source>移除</source>
        <translation>Remove</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>账号设置</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>账号退出</source>
        <translation>Sign out</translation>
    </message>
    <message>
        <source>Clash 代理端口</source>
        <translation>Clash proxy ports</translation>
    </message>
    <message>
        <source>Clash 设置</source>
        <translation>Clash settings</translation>
    </message>
    <message>
        <source>允许局域网</source>
        <translation>Allow LAN</translation>
    </message>
    <message>
        <source>代理模式</source>
        <translation>Proxy mode</translation>
    </message>
    <message>
        <source>日志等级</source>
        <translation>Log level</translation>
    </message>
    <message>
        <source>其他设置</source>
        <translation>Other settings</translation>
    </message>
    <message>
        <source>延迟测试Url</source>
        <translation>Delay test URL</translation>
    </message>
    <message>
        <source>自动更新订阅</source>
        <translation>Update profiles automatically</translation>
    </message>
    <message>
        <source>通用设置</source>
        <translation>General</translation>
    </message>
    <message>
        <source>主题</source>
        <translation>Theme</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>开机自启</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>静默启动</source>
        <translation>Start quietly in the tray</translation>
    </message>
    <message>
        <source>启动时自动连接</source>
        <translation>Connect at start</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>官网</source>
        <translation>Website</translation>
    </message>
    <message>
        <source>客服地址</source>
        <translation>Support</translation>
    </message>
    <message>
        <source>导出诊断信息</source>
        <translation>Export diagnostics</translation>
    </message>
    <message>
        <source>版本号</source>
        <translation>Version</translation>
    </message>
</context>
<context>
    <name>SettingsPageState</name>
    <message>
        <source>跟随系统</source>
        <translation>Follow the system</translation>
    </message>
    <message>
        <source>浅色</source>
        <translation>Light</translation>
    </message>
    <message>
        <source>深色</source>
        <translation>Dark</translation>
    </message>
    <message>
        <source>设置开机自启失败: </source>
        <translation>Could not set start at login: </translation>
    </message>
    <message>
        <source>诊断信息已导出: </source>
        <translation>Diagnostics exported: </translation>
    </message>
    <message>
        <source>导出诊断信息失败: </source>
        <translation>Could not export diagnostics: </translation>
    </message>
    <message>
        <source>端口必须在 0 到 65535 之间（0 为关闭）</source>
        <translation>The port must be between 0 and 65535 (0 switches it off)</translation>
    </message>
    <message>
        <source>端口必须在 1 到 65535 之间</source>
        <translation>The port must be between 1 and 65535</translation>
    </message>
    <message>
        <source>端口 %1 已被 %2 使用</source>
        <translation>Port %1 is used by %2</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>延迟测试Url</source>
        <translation>Delay test URL</translation>
    </message>
    <message>
        <source>当前已经是最新版本！</source>
        <translation>This is the newest version!</translation>
    </message>
    <message>
        <source>最新版本号为: </source>
        <translation>The newest version is </translation>
    </message>
    <message>
        <source>前往下载最新版</source>
        <translation>Download it</translation>
    </message>
    <message>
        <source>确认退出</source>
        <translation>Sign out</translation>
    </message>
    <message>
        <source>确定要退出当前账号吗？</source>
        <translation>Sign out of this account?</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>登录状态不可用</source>
        <translation>The sign-in state is not available</translation>
    </message>
    <message>
        <source>已退出登录</source>
        <translation>Signed out</translation>
    </message>
    <message>
        <source>无法返回登录页面</source>
        <translation>Cannot return to the sign-in screen</translation>
    </message>
    <message>
        <source>退出失败: </source>
        <translation>Sign-out failed: </translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>SortType</name>
    <message>
        <source>默认</source>
        <translation>Default</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>延迟</source>
        <translation>Delay</translation>
    </message>
</context>
<context>
    <name>SubscriptionImport</name>
    <message>
        <source>用户订阅已存在并已激活</source>
        <translation>Your subscription is already there and active</translation>
    </message>
    <message>
        <source>自动导入用户订阅异常: </source>
        <translation>Importing your subscription failed: </translation>
    </message>
    <message>
        <source>已清理旧的用户订阅配置</source>
        <translation>Old copies of your subscription were removed</translation>
    </message>
    <message>
        <source>导入订阅链接有误</source>
        <translation>The subscription link is not valid</translation>
    </message>
    <message>
        <source>导入订阅</source>
        <translation>Import subscription</translation>
    </message>
    <message>
        <source>是否导入以下订阅？

名称：</source>
        <translation>Import this subscription?

Name: </translation>
    </message>
    <message>
        <source>（未命名）</source>
        <translation>(unnamed)</translation>
    </message>
    <message>
        <source>
来源：</source>
        <translation>
From: </translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>导入</source>
        <translation>Import</translation>
    </message>
    <message>
        <source>导入异常: </source>
        <translation>Import failed: </translation>
    </message>
    <message>
        <source>未知异常</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>自动导入用户订阅成功并已激活（%1）</source>
        <translation>Your subscription was imported and activated (%1)</translation>
    </message>
    <message>
        <source>导入成功（%1）</source>
        <translation>Imported (%1)</translation>
    </message>
</context>
<context>
    <name>SysAppBar</name>
    <message>
        <source>返回</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>最小化</source>
        <translation>Minimize</translation>
    </message>
    <message>
        <source>还原</source>
        <translation>Restore</translation>
    </message>
    <message>
        <source>最大化</source>
        <translation>Maximize</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>TrafficGraph</name>
    <message>
        <source>最近 60 秒的上传和下载速度</source>
        <translation>Upload and download speed of the last 60 seconds</translation>
    </message>
</context>
<context>
    <name>TrayMenu</name>
    <message>
        <source>Orvane加速器</source>
        <translation>Orvane Accelerator</translation>
    </message>
    <message>
        <source>显示窗口</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>代理</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>模式</source>
        <translation>Mode</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
</context>
<context>
    <name>TunWatch</name>
    <message>
        <source>TUN设备已不可用</source>
        <translation>The TUN device is gone</translation>
    </message>
    <message>
        <source>TUN模式已关闭: </source>
        <translation>TUN mode was switched off: </translation>
    </message>
</context>
<context>
    <name>UpdateCheck</name>
    <message>
        <source>发现新版本可用</source>
        <translation>A new version is available</translation>
    </message>
    <message>
        <source>软件更新提示</source>
        <translation>Update available</translation>
    </message>
    <message>
        <source>更新公告：</source>
        <translation>Release notes: </translation>
    </message>
    <message>
        <source>

检测到最新版本可用于更新，请点击【更新】按钮</source>
        <translation>

A newer version is available; press “Update” to get it</translation>
    </message>
    <message>
        <source>稍后</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>更新</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>无法打开更新链接: </source>
        <translation>Cannot open the update link: </translation>
    </message>
    <message>
        <source>打开更新链接失败: </source>
        <translation>Opening the update link failed: </translation>
    </message>
    <message>
        <source>下载提示</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>浏览器已打开，请在浏览器中下载安装包并手动安装

新包下载地址：</source>
        <translation>The browser has opened; download the installer there and install it yourself

Download address: </translation>
    </message>
    <message>
        <source>我知道了</source>
        <translation>Got it</translation>
    </message>
</context>
</TS>
