#include "ui_helpers.h"

#include "TestSupport.h"

#include "transcription/Transcriber.h"

#include <QFile>

FakeApp::FakeApp(const QList<PlatformRoutes::Entry>& routes)
    : app(std::make_unique<SprechwerkApp>(PlatformBackends::fakes(&clock, routes)))
{
}

FakeApp::~FakeApp() = default;

FakeEventTap& FakeApp::tap() const { return static_cast<FakeEventTap&>(*app->backends().eventTap); }
FakeCaptureBackend& FakeApp::capture() const { return static_cast<FakeCaptureBackend&>(*app->backends().capture); }
FakeSpeechEngineFactory& FakeApp::engines() const { return static_cast<FakeSpeechEngineFactory&>(*app->backends().engineFactory); }
FakePasteboard& FakeApp::pasteboard() const { return static_cast<FakePasteboard&>(*app->backends().pasteboard); }
FakeKeySender& FakeApp::keys() const { return static_cast<FakeKeySender&>(*app->backends().keySender); }
FakeWorkspace& FakeApp::workspace() const { return static_cast<FakeWorkspace&>(*app->backends().workspace); }
FakeSpeechSynthesizer& FakeApp::synth() const { return static_cast<FakeSpeechSynthesizer&>(*app->backends().synthesizer); }

void FakeApp::transcribeTo(const QString& text)
{
    const QString path = TestEnv::homeDir() + QStringLiteral("/take.wav");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(16000, 0.3)));
    file.close();
    engines().engine->answers = {Result<QStringList>(QStringList{text})};
    app->transcriber()->transcribe(path);
    clock.advance(100);
}
