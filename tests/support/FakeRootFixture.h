#pragma once
// A test on a root of its own (a FakeConfigContext with the collections the
// test gives it), reached as tests reach the configuration's root: edits by
// JSON text, nodes by path, the errors as the root's records carry them.
#include <string>
#include <vector>

#include "FakeConfigContext.h"
#include "RootFixtureBase.h"

template <class Root = FakeConfigContext>
class FakeRootFixture : public RootFixtureBase<Root> {
protected:
    // What a front end's command runs for: any connection will do.
    struct Connection {
        explicit Connection(Root& /*root*/) {}
    };

    // The errors raised so far, as the root's error records carry them.
    std::vector<std::string> Errors() { return this->config->errors; }
};
