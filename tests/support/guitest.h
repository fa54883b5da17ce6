// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the window tests: a test main that runs under the program's
// own application object and leaves without static destructors, and
// controls found by name. The fake device, the message-box catcher and the
// window set come with it.

#include "app/application.h"
#include "app/startup.h"
#include "app/windowset.h"
#include "boxcatcher.h"
#include "componenttest.h"
#include "fakecddevice.h"
#include "mediaplayer/mediaplayer.h"

#include <QAbstractButton>
#include <QTest>

#define TRAMELO_GUI_TEST_MAIN(TestClass) \
    int main(int argc, char **argv) \
    { \
        Application app(argc, argv); \
        app.setTitle(QString::fromUtf8(startup::Title)); \
        app.loadTranslations(); \
        TestClass test; \
        const int code = QTest::qExec(&test, argc, argv); \
        startup::exitNow(code); \
    }
