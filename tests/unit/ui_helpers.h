#pragma once

#include "VirtualClock.h"

#include "app/SprechwerkApp.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeEventTap.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"

#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

// The whole application object on fake backends and a virtual clock, with typed access to
// each fake so that a test can script the platform.
struct FakeApp {
    // `routes`: what a Wayland session's route choice would publish (empty: as on X11).
    explicit FakeApp(const QList<PlatformRoutes::Entry>& routes = {});
    ~FakeApp();

    FakeEventTap& tap() const;
    FakeCaptureBackend& capture() const;
    FakeSpeechEngineFactory& engines() const;
    FakePasteboard& pasteboard() const;
    FakeKeySender& keys() const;
    FakeWorkspace& workspace() const;
    FakeSpeechSynthesizer& synth() const;

    // Writes an audible one-second take and has the transcriber turn it into `text`.
    void transcribeTo(const QString& text);

    VirtualClock clock;
    std::unique_ptr<SprechwerkApp> app;
};

// The child with this object name, or a test failure naming what is missing.
template<typename T>
T* child(const QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        ADD_FAILURE() << "no child " << name;
    return found;
}

// Shown as far as the window goes (the window itself need not be on screen).
inline bool shown(const QWidget* widget, const QWidget* window)
{
    return widget && widget->isVisibleTo(window);
}
