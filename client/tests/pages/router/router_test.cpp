/*
 * Checks how the router and the module container work together on a small module tree shaped like
 * a program's. Navigating resolves a path through nested modules to a list of pages, and the
 * modules along the way decide which objects can be looked up and how long they live. Builders
 * count their calls in a Counters object, which lets the tests tell a reused object from a new
 * one. The last two tests use containers without a router.
 */
#include "app/pages/router.h"
#include "app/pages/module_container.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace {

// Stand-ins with the shape of the real binds: a root store that looks another one up, a module
// singleton and a per-lookup controller.
class RootA : public QObject {
    Q_OBJECT
};
// Keeps the RootA it was built with, so a test can compare it with the one the container hands
// out.
class RootB : public QObject {
    Q_OBJECT
public:
    explicit RootB(RootA* a) : a(a) {}
    RootA* a;
};
class ModuleModel : public QObject {
    Q_OBJECT
};
class PerLookup : public QObject {
    Q_OBJECT
};

// The binds hold a reference to this object, so it must outlive the container built from them.
struct Counters {
    int rootA = 0;
    int rootB = 0;
    int model = 0;
};

// Read by the key function of the /tab route each time it runs. It is global to the tests, so
// SetUp clears it to keep one test's user out of the next.
QString g_email;

// Builds a module with a single page at "/". Mounted under "/proxys" in a parent, that page
// answers to the parent's path plus "/proxys".
std::shared_ptr<const ModuleDef> pageModule(const QString& name, const QString& page,
                                            std::vector<Bind> binds = {}) {
    return std::make_shared<ModuleDef>(
        ModuleDef{name, std::move(binds), {RouteDef{"/", page, nullptr, {}, {}}}});
}

// Modules are mounted by routes that name a module and no page, so they add nothing to the page
// list. For "/tab/proxys" the root leads to IndexModule, its /tab route gives IndexDesktopPage,
// and the mounted ProxysModule gives ProxysPage.
std::shared_ptr<const ModuleDef> appModule(Counters& c) {
    auto proxys =
        pageModule("ProxysModule", "ProxysPage",
                   {singletonBind<ModuleModel>([&c](ModuleContainer&) {
                        ++c.model;
                        return new ModuleModel;
                    }),
                    factoryBind<PerLookup>([](ModuleContainer&) { return new PerLookup; })});
    auto home = pageModule("HomeModule", "HomePage");
    auto auth = std::make_shared<ModuleDef>(
        ModuleDef{"AuthModule",
                  {},
                  {RouteDef{"/login", "LoginPage", nullptr, {}, {}},
                   RouteDef{"/register", "RegisterPage", nullptr, {}, {}}}});
    // The error page is a child of the start page, so "/error" shows both, with InitPage
    // outermost.
    RouteDef init{"/", "InitPage", nullptr, {RouteDef{"/error", "ErrorPage", nullptr, {}, {}}}, {}};
    RouteDef tab{"/tab",
                 "IndexDesktopPage",
                 nullptr,
                 {RouteDef{"/home", {}, home, {}, {}}, RouteDef{"/proxys", {}, proxys, {}, {}}},
                 [](ModuleContainer&) {
                     return QStringLiteral("index_") +
                            (g_email.isEmpty() ? QStringLiteral("default_user") : g_email);
                 }};
    auto index = std::make_shared<ModuleDef>(ModuleDef{"IndexModule", {}, {init, tab}});
    return std::make_shared<ModuleDef>(
        ModuleDef{"AppModule",
                  {singletonBind<RootB>([&c](ModuleContainer& r) {
                       ++c.rootB;
                       // This bind is listed before RootA's, so the lookup can come before RootA
                       // has had its turn. The container has to build it on demand and reuse it
                       // afterwards; the tests expect a count of one.
                       return new RootB(r.get<RootA>());
                   }),
                   singletonBind<RootA>([&c](ModuleContainer&) {
                       ++c.rootA;
                       return new RootA;
                   })},
                  {RouteDef{"/auth", {}, auth, {}, {}}, RouteDef{"/", {}, index, {}, {}}}});
}

// The members depend on each other in the order of declaration: the binds refer to the counters
// and the router to the container. Destruction runs the other way round, so reordering them would
// leave dangling references.
class RouterTest : public ::testing::Test {
protected:
    Counters counters;
    ModuleContainer container{appModule(counters)};
    Router router{container};
    void SetUp() override {
        g_email.clear();
        router.start();
    }
};

TEST_F(RouterTest, RootSingletonsAreCreatedOnceAtStartWithTheirDependencies) {
    EXPECT_EQ(counters.rootA, 1);
    EXPECT_EQ(counters.rootB, 1);
    auto* b = container.get<RootB>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->a, container.get<RootA>());
    router.navigate("/auth/login");
    router.navigate("/tab/proxys/");
    EXPECT_EQ(container.get<RootB>(), b);
    EXPECT_EQ(counters.rootA, 1);
}

TEST_F(RouterTest, PathsResolveToTheirPagesOutermostFirst) {
    struct Case {
        const char* path;
        QStringList pages;
    } cases[] = {
        {"/", {"InitPage"}},
        {"/error", {"InitPage", "ErrorPage"}},
        {"/auth/login", {"LoginPage"}},
        {"/auth/register", {"RegisterPage"}},
        {"/tab", {"IndexDesktopPage"}},
        {"/tab/home/", {"IndexDesktopPage", "HomePage"}},
        {"/tab/proxys", {"IndexDesktopPage", "ProxysPage"}},
    };
    // Each case navigates from where the previous one ended, so the table also covers moves
    // between branches. Paths with and without a trailing slash must resolve alike.
    for (const auto& c : cases) {
        router.navigate(c.path);
        EXPECT_EQ(router.currentPages(), c.pages) << c.path;
    }
    EXPECT_THROW(router.navigate("/nowhere"), std::invalid_argument);
    EXPECT_EQ(router.currentPath(), "/tab/proxys");  // an unknown path changes nothing
}

TEST_F(RouterTest, ModuleSingletonsLiveAsLongAsTheirRoutes) {
    router.navigate("/tab/proxys/");
    // The QPointer turns null when the object is deleted, which is how the checks below see its
    // release without touching freed memory.
    QPointer<QObject> model = container.get<ModuleModel>();
    ASSERT_TRUE(model);
    EXPECT_EQ(container.get<ModuleModel>(), model.data());
    router.push("/auth/login");  // still on the stack below
    EXPECT_TRUE(model);
    // Unlike push, navigate replaces the whole stack, so no entry is left that needs ProxysModule.
    router.navigate("/tab/home/");
    EXPECT_FALSE(model);  // released with its module
    EXPECT_FALSE(container.isModuleActive("ProxysModule"));
    EXPECT_EQ(container.get<ModuleModel>(), nullptr);  // not bound on this path
    router.navigate("/tab/proxys/");
    EXPECT_NE(container.get<ModuleModel>(), nullptr);
    EXPECT_EQ(counters.model, 2);  // a fresh one on the next visit
}

TEST_F(RouterTest, FactoryBindsGiveEveryLookupItsOwnInstance) {
    router.navigate("/tab/proxys/");
    // The owner becomes the parent of both instances and deletes them at the end of the test.
    QObject owner;
    auto* first = container.get<PerLookup>(&owner);
    auto* second = container.get<PerLookup>(&owner);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->parent(), &owner);
}

TEST_F(RouterTest, TheMainWindowKeyFollowsTheSignedInUser) {
    router.navigate("/tab/home/");
    EXPECT_EQ(router.pageKey(0), "index_default_user");
    g_email = "a@example.com";
    // The key is checked after navigating again with the new address set. HomePage has no key
    // function, so its key is the page name.
    router.navigate("/tab/home/");
    EXPECT_EQ(router.pageKey(0), "index_a@example.com");
    EXPECT_EQ(router.pageKey(1), "HomePage");
}

TEST_F(RouterTest, PushReplaceAndPopWorkOnTheStack) {
    router.navigate("/auth/login");
    router.push("/auth/register");
    EXPECT_EQ(router.stack(), (QStringList{"/auth/login", "/auth/register"}));
    EXPECT_TRUE(router.canPop());
    // Replace swaps only the top entry, which leaves two equal entries; the first pop takes one
    // and the second finds a single entry and leaves it.
    router.replace("/auth/login");
    EXPECT_EQ(router.stack(), (QStringList{"/auth/login", "/auth/login"}));
    router.pop();
    router.pop();  // never pops the last entry
    EXPECT_EQ(router.stack(), QStringList{"/auth/login"});
}

TEST(ModuleContainer, AHandedInSingletonIsTheOneEveryLookupGets) {
    Counters counters;
    ModuleContainer container{appModule(counters)};
    auto* a = new RootA;
    // Providing the object before the first lookup means RootA's own builder never runs, hence the
    // count of zero below.
    container.provide(a);  // owned by the container from now on
    EXPECT_EQ(container.get<RootA>(), a);
    EXPECT_EQ(container.get<RootB>()->a, a);
    EXPECT_EQ(counters.rootA, 0);

    // This object lives on the stack, so the refused call must not take ownership of it.
    RootA again;
    EXPECT_THROW(container.provide(&again), std::logic_error) << "exists already";
    ModuleModel notRoot;
    EXPECT_THROW(container.provide(&notRoot), std::logic_error) << "not bound by the root module";
}

TEST(ModuleContainer, EveryContainerHasItsOwnObjects) {
    Counters counters;
    ModuleContainer first{appModule(counters)};
    ModuleContainer second{appModule(counters)};
    // No router calls start() here, so the root singletons are created by hand. Both containers
    // share the counters, and one object from each gives two.
    first.createRootSingletons();
    second.createRootSingletons();
    EXPECT_NE(first.get<RootA>(), second.get<RootA>());
    EXPECT_EQ(counters.rootA, 2);
    EXPECT_EQ(counters.rootB, 2);
}

}  // namespace

#include "router_test.moc"
