#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

#include "MsgServer/AppRequest.h"

class MsgHandler;

// Makes one AppRequest per request of a server run, all sharing the run's dispatcher. The HTTP
// server holds the factory until its last connection has ended, so the dispatcher outlives every
// request that uses it.
class MyRequestHandlerFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    MyRequestHandlerFactory(std::unique_ptr<MsgHandler> dispatcher, RequestPolicy policy);
    ~MyRequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
    // Tells the connections of the server that it has stopped, as the stock HTTP server does.
    void notifyServerStopped(const void* server, bool abortCurrent) { serverStopped(server, abortCurrent); }

private:
    std::unique_ptr<MsgHandler> dispatcher_;
    RequestPolicy policy_;
};
