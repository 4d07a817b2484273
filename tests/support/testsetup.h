#pragma once

namespace harlune_test {

// Steps of one test program around the application object that the shared
// test main makes. A suite derives from it and defines one object of its
// class at namespace scope in a source of its own; the main runs the steps of
// every such object in the order the objects were made.
class TestSetUp {
public:
    TestSetUp(const TestSetUp&) = delete;
    TestSetUp& operator=(const TestSetUp&) = delete;

    // Before the application object exists: what Qt reads as it starts, such
    // as the environment.
    virtual void BeforeApplication() {}
    // Once the application object exists, before the first test.
    virtual void WithApplication() {}
    // After the tests, once the application object is gone.
    virtual void AfterApplication() {}

    // For the main.
    static void RunBeforeApplication();
    static void RunWithApplication();
    static void RunAfterApplication();

protected:
    TestSetUp();
    // Objects of static storage only, never deleted through this class.
    ~TestSetUp() = default;
};

} // namespace harlune_test
