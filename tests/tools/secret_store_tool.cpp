// The keyring side of Sprechwerk in a process of its own, for the tests of the real keyring:
// every start of the app is a new process, so libsecret and QtKeychain begin afresh each time,
// as they do for the user. It talks to the keyring on the session bus it is given and keeps
// its settings where XDG_CONFIG_HOME points. The app's log lines go to standard output too.
//
//   secret_store_tool [--answer-timeout-ms N] <command>
//     --answer-timeout-ms N  how long the keyring may take to answer (default: the app's)
//
//   secret_store_tool read           "found <value>", "missing" or "unavailable <why>"
//   secret_store_tool write <value>  "done" or "failed <why>"
//   secret_store_tool remove         "done" or "failed <why>"
//   secret_store_tool load           the remote-control portal's restore token as a start
//                                    loads it: "token <value>" or "none"
//   secret_store_tool keep [<value>] keeps it as a start does after the desktop's answer
//                                    (without a value: forgets it); "done"
#include "platform/portal/PortalRestoreToken.h"
#include "platform/secret/KeychainSecretStore.h"
#include "support/Clock.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

namespace {

void say(const QString& line)
{
    QTextStream(stdout) << line << Qt::endl;
}

QCoro::Task<int> run(QStringList args)
{
    qint64 timeoutMs = KeychainSecretStore::kAnswerTimeoutMs;
    if (args.value(0) == QLatin1String("--answer-timeout-ms")) {
        timeoutMs = args.value(1).toLongLong();
        args = args.mid(2);
    }
    auto store = std::make_shared<KeychainSecretStore>(Clock::system(), timeoutMs);
    const QString command = args.value(0);
    const QString value = args.value(1);
    const QString key = PortalRestoreToken::key();
    if (command == QLatin1String("read")) {
        const SecretStore::Answer answer = co_await store->read(key);
        switch (answer.kind) {
        case SecretStore::Answer::Kind::found: say(QStringLiteral("found ") + answer.value); break;
        case SecretStore::Answer::Kind::missing: say(QStringLiteral("missing")); break;
        case SecretStore::Answer::Kind::unavailable: say(QStringLiteral("unavailable ") + answer.problem); break;
        }
        co_return 0;
    }
    if (command == QLatin1String("write") || command == QLatin1String("remove")) {
        std::optional<QString> problem;
        if (command == QLatin1String("write"))
            problem = co_await store->write(key, value);
        else
            problem = co_await store->remove(key);
        say(problem ? QStringLiteral("failed ") + *problem : QStringLiteral("done"));
        co_return 0;
    }
    if (command == QLatin1String("load")) {
        const QString token = co_await PortalRestoreToken(store).load();
        say(token.isEmpty() ? QStringLiteral("none") : QStringLiteral("token ") + token);
        co_return 0;
    }
    if (command == QLatin1String("keep")) {
        co_await PortalRestoreToken(store).keep(value);
        say(QStringLiteral("done"));
        co_return 0;
    }
    std::fprintf(stderr, "secret_store_tool: read | write <value> | remove | load | keep [<value>]\n");
    co_return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    // Started from inside the event loop, so that an answer that comes at once still ends it.
    QMetaObject::invokeMethod(&app, [&app] {
        run(app.arguments().mid(1)).then([](int result) { QCoreApplication::exit(result); });
    }, Qt::QueuedConnection);
    return app.exec();
}
