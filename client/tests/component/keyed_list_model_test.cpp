// The list model base of every list on screen: the row signals a view gets for in-place changes
// and for a sync from a new snapshot, checked with Qt's model tester on every step.
#include "app/component/keyed_list_model.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <utility>
#include <vector>

namespace {

// The row type under test. The defaults matter: the helpers below leave type alone, so in a sync
// case two rows with the same key can differ only in delay.
struct Proxy {
    QString name;  // the key
    int delay = 0;
    QString type = QStringLiteral("Shadowsocks");
};

class ProxyRows : public KeyedListModel<Proxy> {
public:
    // The order of this list counts: a differ's bit n stands for the nth role from zero, so name
    // is bit 0, delay bit 1 and type bit 2. The last argument gives the key that rows are matched
    // by.
    ProxyRows()
        : KeyedListModel<Proxy>({{"name", [](const Proxy& p) { return QVariant(p.name); }},
                                 {"delay", [](const Proxy& p) { return QVariant(p.delay); }},
                                 {"type", [](const Proxy& p) { return QVariant(p.type); }}},
                                [](const Proxy& p) { return p.name; }) {}
};

// One row for each character, with the default delay and type.
QList<Proxy> proxies(const QString& names) {
    QList<Proxy> rows;
    for (const QChar c : names) {
        rows.append(Proxy{QString(c)});
    }
    return rows;
}

// Reads each key through data() and the name role, as a view does, so a wrong role mapping shows
// up here as well as a wrong order.
QString keys(const ProxyRows& model) {
    QString out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out += model.data(model.index(row), model.role("name")).toString();
    }
    return out;
}

using Range = std::pair<int, int>;

// Fits rowsInserted and rowsRemoved only, whose arguments are parent, first and last. dataChanged
// carries two indexes instead and is unpacked where it is checked.
std::vector<Range> ranges(const QSignalSpy& spy) {
    std::vector<Range> out;
    for (const QList<QVariant>& signal : spy) {
        out.emplace_back(signal.at(1).toInt(), signal.at(2).toInt());
    }
    return out;
}

// Every test runs under Qt's model tester, which aborts on an inconsistent signal.
class KeyedListModelTest : public ::testing::Test {
protected:
    // Must stay the first member: the tester and the spies are built from its address, and they
    // are destroyed before it because members go in reverse order.
    ProxyRows model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy layouts{&model, &QAbstractItemModel::layoutChanged};
    QSignalSpy counts{&model, &KeyedListModelBase::countChanged};

    // Called after a test's preparation, so that the counts that follow belong to the step being
    // checked.
    void clearSpies() {
        for (QSignalSpy* spy : {&inserted, &removed, &changed, &layouts, &counts}) {
            spy->clear();
        }
    }
};

TEST_F(KeyedListModelTest, RolesAreNamedForQml) {
    const QHash<int, QByteArray> names = model.roleNames();
    EXPECT_EQ(names.value(model.role("name")), "name");
    EXPECT_EQ(names.value(model.role("delay")), "delay");
    EXPECT_EQ(names.value(model.role("type")), "type");
    EXPECT_EQ(model.role("nothing"), -1);
}

TEST_F(KeyedListModelTest, InsertRemoveAndChangeReportOnlyTheirRows) {
    for (const Proxy& p : proxies(QStringLiteral("abc"))) {
        model.insert(p);
    }
    // With a position the row goes in before the one now there: x takes row 1 and b moves from row
    // 1 to 2. Without one, as in the loop above, it is appended.
    model.insert(Proxy{QStringLiteral("x")}, 1);
    EXPECT_EQ(keys(model), QStringLiteral("axbc"));
    EXPECT_EQ(ranges(inserted), (std::vector<Range>{{0, 0}, {1, 1}, {2, 2}, {1, 1}}));
    EXPECT_EQ(counts.count(), 4);
    EXPECT_EQ(model.count(), 4);
    EXPECT_EQ(model.indexOf(QStringLiteral("b")), 2);
    // A key may occur only once. The refused row leaves nothing behind, as the key string "abc"
    // further down confirms.
    EXPECT_THROW(model.insert(Proxy{QStringLiteral("b")}), std::invalid_argument);
    clearSpies();

    // Only the role whose value differs is reported, and nothing when nothing differs.
    EXPECT_TRUE(model.change(Proxy{QStringLiteral("b"), 120}));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(), QList<int>{model.role("delay")});
    EXPECT_EQ(model.find(QStringLiteral("b"))->delay, 120);
    // The result tells whether the key exists, not whether something changed: a repeat with equal
    // values returns true but emits nothing.
    EXPECT_TRUE(model.change(Proxy{QStringLiteral("b"), 120}));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model.change(Proxy{QStringLiteral("nope"), 1}));

    EXPECT_TRUE(model.remove(QStringLiteral("x")));
    EXPECT_FALSE(model.remove(QStringLiteral("x")));
    EXPECT_EQ(ranges(removed), (std::vector<Range>{{1, 1}}));
    EXPECT_EQ(keys(model), QStringLiteral("abc"));
    EXPECT_EQ(model.indexOf(QStringLiteral("c")), 2) << "keys after the removed row move up";
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(layouts.count(), 0);
}

// A sync from `before` to `after` (one letter per row key; an upper-case letter is the same key
// with a changed delay) gives exactly these signals.
struct SyncCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    const char* before;
    const char* after;
    std::vector<Range> removed;   // in the order emitted
    std::vector<Range> inserted;  // in the order emitted
    std::vector<Range> changed;   // rows first to last of each signal
    int layoutChanges;
    // The keys in their final order, in lower case even where `after` has a capital.
    const char* result;
};

class KeyedListModelSync : public KeyedListModelTest,
                           public ::testing::WithParamInterface<SyncCase> {};

// Turns "aB" into a with delay 0 and b with delay 99. An empty string gives an empty snapshot.
QList<Proxy> snapshot(const char* letters) {
    QList<Proxy> rows;
    for (const char* c = letters; *c; ++c) {
        const QChar letter = QChar::fromLatin1(*c);
        rows.append(Proxy{letter.toLower(), letter.isUpper() ? 99 : 0});
    }
    return rows;
}

TEST_P(KeyedListModelSync, GivesTheSignalsOfTheDifference) {
    const SyncCase& c = GetParam();
    // The first sync fills the empty model, and the insertions it reports are dropped before the
    // sync under test.
    model.sync(snapshot(c.before));
    clearSpies();

    model.sync(snapshot(c.after));

    EXPECT_EQ(ranges(removed), c.removed);
    EXPECT_EQ(ranges(inserted), c.inserted);
    // These are row numbers in the new order: in "AxBc" the changed a and b are no longer
    // neighbours, so they give rows 0 and 2 as two ranges.
    std::vector<Range> changedRows;
    for (const QList<QVariant>& signal : changed) {
        changedRows.emplace_back(signal.at(0).toModelIndex().row(),
                                 signal.at(1).toModelIndex().row());
    }
    EXPECT_EQ(changedRows, c.changed);
    EXPECT_EQ(layouts.count(), c.layoutChanges);
    EXPECT_EQ(keys(model), QString::fromLatin1(c.result));
    for (int row = 0; row < model.rowCount(); ++row) {
        EXPECT_EQ(model.indexOf(model.rows()[row].name), row) << "the key index follows the rows";
    }
}

// Removals run from the end so that earlier row numbers stay valid: "abcde" to "bd" reports 4, 2,
// 0. Insertions run from the front and count the rows already added: "ac" to "xabcyz" reports 0,
// 2, then 4 to 5. In "abcd" to "dBxa", c leaves row 2, x arrives at row 2, b changes in row 1, and
// a and d trading places is the one layout change.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedListModelSync,
    ::testing::Values(
        SyncCase{"Unchanged", "abc", "abc", {}, {}, {}, 0, "abc"},
        SyncCase{"OneRowChanged", "abc", "aBc", {}, {}, {{1, 1}}, 0, "abc"},
        SyncCase{"NeighboursChangedAlikeAreOneRange", "abcd", "aBCd", {}, {}, {{1, 2}}, 0, "abcd"},
        SyncCase{"AnInsertionEndsARange", "abc", "AxBc", {}, {{1, 1}}, {{0, 0}, {2, 2}}, 0, "axbc"},
        SyncCase{"RunsLeaveFromTheEnd", "abcde", "bd", {{4, 4}, {2, 2}, {0, 0}}, {}, {}, 0, "bd"},
        SyncCase{"ARunOfTwoLeavesAtOnce", "abcd", "ad", {{1, 2}}, {}, {}, 0, "ad"},
        SyncCase{"NewRowsWhereTheSnapshotHasThem",
                 "ac",
                 "xabcyz",
                 {},
                 {{0, 0}, {2, 2}, {4, 5}},
                 {},
                 0,
                 "xabcyz"},
        SyncCase{"EverythingAtOnce", "abcd", "dBxa", {{2, 2}}, {{2, 2}}, {{1, 1}}, 1, "dbxa"},
        SyncCase{"ReorderIsOneLayoutChange", "abc", "cab", {}, {}, {}, 1, "cab"},
        SyncCase{"LaterDuplicatesAreDropped", "", "aba", {}, {{0, 1}}, {}, 0, "ab"},
        SyncCase{"EmptySnapshotEmptiesTheList", "ab", "", {{0, 1}}, {}, {}, 0, ""}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// A differ tells the changed roles from the rows alone; roles it does not name are not reported
// even when their values differ.
TEST_F(KeyedListModelTest, ADifferDecidesWhatChanged) {
    // Returns a bit mask of changed roles, where bit 1 is delay, the second role in the
    // constructor's list, and 0 means nothing to report.
    model.setDiffer([](const Proxy& before, const Proxy& after) -> quint64 {
        return before.delay != after.delay ? quint64(1) << 1 : 0;
    });
    model.sync(snapshot("ab"));
    clearSpies();
    QList<Proxy> next = snapshot("aB");
    // Row a now differs in type alone, which the differ ignores, so only row 1 may be reported.
    next[0].type = QStringLiteral("Trojan");
    model.sync(next);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(), QList<int>{model.role("delay")});
    EXPECT_EQ(model.rows()[0].type, QStringLiteral("Trojan")) << "the row is replaced all the same";
}

// Combines a move with an insertion: x arrives at row 1, a goes from row 0 to 2 and c from 2 to 0.
// Views keep selection and current item in such indexes.
TEST_F(KeyedListModelTest, AReorderKeepsPersistentIndexesOnTheirRows) {
    model.sync(snapshot("abc"));
    const QPersistentModelIndex a(model.index(0));
    const QPersistentModelIndex c(model.index(2));
    model.sync(snapshot("cxab"));
    EXPECT_EQ(a.row(), 2);
    EXPECT_EQ(c.row(), 0);
    EXPECT_EQ(keys(model), QStringLiteral("cxab"));
}

TEST_F(KeyedListModelTest, ClearResetsOnce) {
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.clear();
    EXPECT_EQ(resets.count(), 0) << "nothing to clear";
    model.sync(snapshot("ab"));
    model.clear();
    // Still one after the sync as well, so filling the list by sync does not reset the model.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.indexOf(QStringLiteral("a")), -1);
}

}  // namespace
