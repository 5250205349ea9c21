#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class WaylandConnection;

// One seat's clipboard through a clipboard-manager protocol. ext_data_control_v1 and wlroots'
// zwlr_data_control_v1 have the same shape (manager, device, source, offer) and differ only
// in their names; this hides which one it is. One device serves one selection: the clipboard,
// or (a second device, from createPrimary) the primary selection that xterm pastes.
class DataControlDevice {
public:
    virtual ~DataControlDevice() = default;

    // The protocol's name, for the route the user sees.
    virtual QString protocolName() const = 0;
    // The MIME types of the clipboard as it is now (empty when it is empty).
    virtual QStringList offeredTypes() const = 0;
    // Whether the clipboard holds the last source we set (no other client has taken it since).
    virtual bool selectionIsOurs() const = 0;
    // Asks the owner to write one type into fd (the write end of a pipe, which this takes over).
    virtual bool receive(const QString& mimeType, int fd) = 0;
    // Offers these types as the new clipboard; the owner's data is asked for through onSend.
    // False when the request cannot reach the compositor (the device was ended, or the
    // connection is gone).
    virtual bool setSelection(const QStringList& mimeTypes) = 0;
    virtual bool clearSelection() = 0;

    // A device of the same protocol for the primary selection; null where the compositor's
    // version of the protocol has none (wlroots' before version 2), or where the compositor
    // has no primary selection at all (it then announces none when the device is made, and
    // ignores our requests for it).
    virtual std::unique_ptr<DataControlDevice> createPrimary() const = 0;

    // A new clipboard arrived; ours says whether it is the one we set.
    std::function<void(bool ours)> onSelection;
    // A client wants one type of our clipboard: write it into fd and close it.
    std::function<void(const QString& mimeType, int fd)> onSend;
    // The compositor ended the device (the seat is gone).
    std::function<void()> onFinished;

    // The device of the protocol that the compositor offers, ext first; null when neither or
    // when the connection has no seat.
    static std::unique_ptr<DataControlDevice> createExt(const std::shared_ptr<WaylandConnection>& connection);
    static std::unique_ptr<DataControlDevice> createWlr(const std::shared_ptr<WaylandConnection>& connection);
};
