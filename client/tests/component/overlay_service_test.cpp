// The overlay service's bookkeeping: every dialog reports its outcome once and to the right
// caller, and busy holds end only their own share.
#include "app/component/overlay_service.h"
#include "run_task.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTimer>

namespace {

// Button index 1 is the confirm button here, so a `dialogFinished(id, 1, ...)` in the tests below
// stands for confirming and 0 for cancelling.
DialogSpec confirmSpec(const QString& title) {
    DialogSpec spec;
    spec.title = title;
    spec.hasField = true;
    spec.buttons = {QStringLiteral("取消"), QStringLiteral("确认")};
    spec.confirmButton = 1;
    return spec;
}

TEST(OverlayService, EachDialogReportsItsOwnOutcomeOnce) {
    OverlayService overlay(nullptr);
    QSignalSpy requested(&overlay, &OverlayService::dialogRequested);
    std::vector<std::pair<int, DialogResult>> outcomes;
    // Each callback tags its result with a number of its own, so a result delivered to the wrong
    // caller shows up as a wrong tag.
    const int first = overlay.openDialog(confirmSpec(QStringLiteral("URL")),
                                         [&](DialogResult r) { outcomes.emplace_back(1, r); });
    const int second = overlay.openDialog(confirmSpec(QStringLiteral("名称")),
                                          [&](DialogResult r) { outcomes.emplace_back(2, r); });
    ASSERT_EQ(requested.count(), 2);
    // Argument 0 of the signal is the dialog's id and argument 1 its spec as a variant map, the
    // form QML receives.
    EXPECT_EQ(requested.at(0).at(1).toMap().value(QStringLiteral("title")).toString(),
              QStringLiteral("URL"));
    EXPECT_EQ(overlay.openDialogCount(), 2);

    overlay.dialogFinished(second, 1, QStringLiteral("new name"));
    overlay.dialogFinished(second, 0, QStringLiteral("again"));  // a late second close is ignored
    overlay.closeDialog(first);                                  // dismissed from code
    overlay.closeDialog(first);

    // Four closes were made but only two may report. They come in the order of closing, not of
    // opening: the second dialog was finished first, so tag 2 leads.
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0].first, 2);
    EXPECT_EQ(outcomes[0].second.button, 1);
    EXPECT_EQ(outcomes[0].second.text, QStringLiteral("new name"));
    EXPECT_EQ(outcomes[1].first, 1);
    // No button was pressed when code closed the dialog, which is reported as -1 and so stays
    // distinct from button 0.
    EXPECT_EQ(outcomes[1].second.button, -1);
    EXPECT_EQ(overlay.openDialogCount(), 0);
}

TEST(OverlayService, AnAwaitedDialogResumesWithItsOwnResultOnly) {
    OverlayService overlay(nullptr);
    QSignalSpy requested(&overlay, &OverlayService::dialogRequested);
    const int other = overlay.openDialog(confirmSpec(QStringLiteral("other")));
    // The awaited dialog is the next request; another dialog closes first.
    QTimer::singleShot(0, &overlay, [&] {
        // `showDialog` returns a task and no id, so the id is taken from the latest request. That
        // works only inside the timer, which fires once the event loop turns, after the request
        // was made.
        const int awaited = requested.last().at(0).toInt();
        // Had this close resumed the awaiting task, the result would be button 0 with empty text
        // and both checks at the end would fail.
        overlay.dialogFinished(other, 0, QString());
        overlay.dialogFinished(awaited, 1, QStringLiteral("http://127.0.0.1/sub"));
    });
    const DialogResult result =
        testsupport::runTask(overlay.showDialog(confirmSpec(QStringLiteral("URL"))));
    EXPECT_EQ(result.button, 1);
    EXPECT_EQ(result.text, QStringLiteral("http://127.0.0.1/sub"));
}

TEST(OverlayService, SpecsSurviveTheTripThroughQml) {
    DialogSpec spec = confirmSpec(QStringLiteral("Mixed"));
    spec.text = QStringLiteral("确定要退出当前账号吗？");
    spec.fieldText = QStringLiteral("7890");
    // False differs from the default checked below, so a key lost on the way would be noticed. The
    // same goes for `confirmButton`, 1 here against a default of -1.
    spec.dismissible = false;
    const DialogSpec back = DialogSpec::fromVariant(spec.toVariant());
    EXPECT_EQ(back.title, spec.title);
    EXPECT_EQ(back.text, spec.text);
    EXPECT_EQ(back.fieldText, spec.fieldText);
    EXPECT_EQ(back.buttons, spec.buttons);
    EXPECT_EQ(back.confirmButton, 1);
    EXPECT_FALSE(back.dismissible);
    // Keys left out take the defaults.
    const DialogSpec bare =
        DialogSpec::fromVariant({{QStringLiteral("title"), QStringLiteral("x")}});
    EXPECT_TRUE(bare.dismissible);
    EXPECT_EQ(bare.confirmButton, -1);
}

TEST(OverlayService, BusyHoldsEndOnlyTheirOwnShare) {
    OverlayService overlay(nullptr);
    ASSERT_FALSE(overlay.busy());
    const int fromQml = overlay.beginBusy();
    {
        auto guard = overlay.showBusy();
        // Two holds exist at this point, the token's and the guard's. This ends the first; if the
        // repeated call counted too, none would be left and `busy()` would turn false too early.
        overlay.endBusy(fromQml);
        overlay.endBusy(fromQml);  // repeated: must not end the guard's hold
        overlay.endBusy(12345);    // unknown token
        EXPECT_TRUE(overlay.busy());
        // Both guard objects die at the end of the block, but the hold must go with `moved` alone:
        // the emptied `guard` may not release it now or a second time.
        auto moved = std::move(guard);
        EXPECT_TRUE(overlay.busy());
    }
    EXPECT_FALSE(overlay.busy());
}

}  // namespace
