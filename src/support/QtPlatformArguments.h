#pragma once

#include <QByteArray>
#include <QList>

// The command line for QApplication with a platform plugin chosen by us ("-platform xcb"). An
// argument rather than QT_QPA_PLATFORM in our environment: the environment goes on to every
// program we start (the file manager, the browser), which must choose their own platform.
class QtPlatformArguments {
public:
    QtPlatformArguments(int argc, char** argv, const QByteArray& platform)
    {
        for (int i = 0; i < argc; ++i)
            m_storage.append(QByteArray(argv[i]));
        if (!platform.isEmpty())
            m_storage << QByteArrayLiteral("-platform") << platform;
        for (QByteArray& argument : m_storage)
            m_pointers.append(argument.data());
        m_pointers.append(nullptr);
        m_argc = int(m_storage.size());
    }
    QtPlatformArguments(const QtPlatformArguments&) = delete;
    QtPlatformArguments& operator=(const QtPlatformArguments&) = delete;

    // QApplication keeps both for its lifetime (and removes the arguments it took).
    int& argc() { return m_argc; }
    char** argv() { return m_pointers.data(); }

private:
    QList<QByteArray> m_storage;
    QList<char*> m_pointers;
    int m_argc = 0;
};
