// SPDX-License-Identifier: GPL-3.0-or-later
#include "ownedwindows.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// A window manager reads the state a client asks for from a message to the
// root window once the window is mapped (it erases the property on unmap).
void skipTaskbar(xcb_connection_t *connection, xcb_window_t window)
{
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t skip = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = state;
    message.data.data32[0] = 1;  // add
    message.data.data32[1] = skip;
    message.data.data32[3] = 1;  // from an application
    xcb_send_event(connection, 0, rootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
}

xcb_window_t clientLeader(xcb_connection_t *connection, xcb_window_t window)
{
    const xcb_atom_t leader = internAtom(connection, "WM_CLIENT_LEADER");
    if (leader == XCB_ATOM_NONE)
        return XCB_WINDOW_NONE;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, leader, XCB_ATOM_WINDOW, 0, 1),
            nullptr),
        &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) < int(sizeof(xcb_window_t)))
        return XCB_WINDOW_NONE;
    return *static_cast<const xcb_window_t *>(xcb_get_property_value(reply.get()));
}

void markOwned(QWidget *window, QWidget *owner, Stacking stacking)
{
    // The offscreen platform answers to the X11 interface too, without a
    // connection of its own.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !window->isVisible())
        return;
    xcb_connection_t *connection = x11->connection();
    if (!connection)
        return;
    const auto windowId = xcb_window_t(window->winId());
    // Owned by the program's hidden leader window, a window is no one's
    // transient: a window manager stacks it as any other (ICCCM 4.1.2.6).
    const auto ownerId = stacking == Stacking::AboveOwner ? xcb_window_t(owner->window()->winId())
                                                          : clientLeader(connection, windowId);
    if (ownerId == XCB_WINDOW_NONE)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, windowId, XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &ownerId);
    skipTaskbar(connection, windowId);
    xcb_flush(connection);
}

class OwnedWindow final : public QObject
{
public:
    OwnedWindow(QWidget *window, QWidget *owner, Stacking stacking)
        : QObject(window), m_window(window), m_owner(owner), m_stacking(stacking)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The show event comes before Qt maps the window and writes its own
        // hints; the marks follow once it has.
        if (watched == m_window && event->type() == QEvent::Show) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_window && m_owner)
                        markOwned(m_window, m_owner, m_stacking);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_owner;
    Stacking m_stacking;
};

// Minimising the owner takes its free windows with it, and restoring it
// brings back those it took; a window manager does so by itself only for
// transients.
class MinimisedTogether final : public QObject
{
public:
    MinimisedTogether(QWidget *window, QWidget *owner)
        : QObject(window), m_window(window), m_owner(owner)
    {
        owner->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_owner || event->type() != QEvent::WindowStateChange || !m_window)
            return false;
        if (m_owner->isMinimized()) {
            m_hidden = m_window->isVisible();
            if (m_hidden)
                m_window->hide();
        } else if (m_hidden) {
            m_hidden = false;
            m_window->show();
            // The owner was asked for: it stays the active window, on top.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_owner && !m_owner->isMinimized()) {
                        m_owner->raise();
                        m_owner->activateWindow();
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_owner;
    bool m_hidden = false;
};

}  // namespace

void makeOwned(QWidget *window, QWidget *owner, Stacking stacking)
{
    new OwnedWindow(window, owner, stacking);
    if (stacking == Stacking::Free)
        new MinimisedTogether(window, owner);
}
