/*
 * Hands each HTTP request a new handler that borrows the factory's dispatcher.
 */
#include "MsgServer/MyRequestHandlerFactory.h"

#include "MsgHandler/MsgHandler.h"

MyRequestHandlerFactory::MyRequestHandlerFactory(std::unique_ptr<MsgHandler> dispatcher, RequestPolicy policy)
    : dispatcher_(std::move(dispatcher)), policy_(std::move(policy)) {}

// Defined here because deleting through unique_ptr needs MsgHandler complete, and the header only
// forward-declares it.
MyRequestHandlerFactory::~MyRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* MyRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&) {
    return new AppRequest(dispatcher_.get(), policy_);
}
