// The state of the signed-in main window ("/tab"): the side menu's entries, which one is current,
// and switching between them. While it is shown, closing the window only hides it.
#pragma once

#include "app/pages/page_state.h"

#include <QString>

class KeyedListModelBase;

class IndexDesktopPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    // Rows with the roles "title", "icon" and "path" ("/home", ...), in menu order.
    Q_PROPERTY(KeyedListModelBase* menu READ menu NOTIFY attachedChanged)
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY currentPathChanged)

public:
    using PageState::PageState;

    KeyedListModelBase* menu() const;
    QString currentPath() const;

    // Shows the menu entry of `path` ("/home", ...).
    Q_INVOKABLE void open(const QString& path);

signals:
    void attachedChanged();
    void currentPathChanged();

protected:
    void attached() override;
};
