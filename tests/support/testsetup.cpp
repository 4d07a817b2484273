#include "testsetup.h"

#include <vector>

namespace harlune_test {

namespace {

// Made on first use, so that set-up objects of any source can register
// while static objects are made.
std::vector<TestSetUp*>& Registered() {
    static std::vector<TestSetUp*> setUps;
    return setUps;
}

} // namespace

TestSetUp::TestSetUp() {
    Registered().push_back(this);
}

void TestSetUp::RunBeforeApplication() {
    for (TestSetUp* s : Registered())
        s->BeforeApplication();
}

void TestSetUp::RunWithApplication() {
    for (TestSetUp* s : Registered())
        s->WithApplication();
}

void TestSetUp::RunAfterApplication() {
    for (TestSetUp* s : Registered())
        s->AfterApplication();
}

} // namespace harlune_test
