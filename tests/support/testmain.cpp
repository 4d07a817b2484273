// The main of the GoogleTest programs: an application object for the event
// loop (a QApplication where the tests make widgets, built with
// HARLUNE_TEST_WIDGETS), the steps the suite registered around it, then the
// tests.
#include "testsetup.h"

#include <gtest/gtest.h>

#ifdef HARLUNE_TEST_WIDGETS
#include <QApplication>
using Application = QApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

int main(int argc, char** argv) {
    harlune_test::TestSetUp::RunBeforeApplication();
    int result = 0;
    {
        Application app(argc, argv);
        harlune_test::TestSetUp::RunWithApplication();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    harlune_test::TestSetUp::RunAfterApplication();
    return result;
}
