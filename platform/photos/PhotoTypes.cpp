/*
 * Converts authorization statuses to names and back, and decides which edits a collection accepts.
 * Parsing compares against the names the formatter produces, so each spelling lives in one switch.
 */
#include "platform/photos/PhotoTypes.h"

namespace lumasift::photos {

std::string authorizationName(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "notDetermined";
        case AuthorizationStatus::restricted: return "restricted";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::authorized: return "authorized";
        case AuthorizationStatus::limited: return "limited";
    }
    // Raw values outside the five cases end up here: 99 gives "unknown(99)", which
    // parseAuthorization does not turn back into a status.
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

std::optional<AuthorizationStatus> parseAuthorization(std::string_view name) {
    // A new status must be added to this list as well as to the switch above, or its name will not
    // parse. The match is exact, including case.
    for (auto status : {AuthorizationStatus::notDetermined, AuthorizationStatus::restricted, AuthorizationStatus::denied,
                        AuthorizationStatus::authorized, AuthorizationStatus::limited}) {
        if (authorizationName(status) == name) return status;
    }
    return std::nullopt;
}

bool AssetCollection::canPerformEditOperation(CollectionEditOperation operation) const {
    // Only regular user albums are edited by people; smart albums, moments and synced albums never.
    if (assetCollectionType != AssetCollectionType::album ||
        assetCollectionSubtype != AssetCollectionSubtype::albumRegular) {
        return false;
    }
    if (!editable) return false;
    switch (operation) {
        case CollectionEditOperation::addContent:
        case CollectionEditOperation::removeContent:
        case CollectionEditOperation::rearrangeContent:
        case CollectionEditOperation::rename:
        case CollectionEditOperation::deleteCollection: return true;
        // Refused even for an editable regular album.
        case CollectionEditOperation::deleteContent:
        case CollectionEditOperation::createContent: return false;
    }
    // Reached only by a raw value that matches no enumerator; it is refused.
    return false;
}

}  // namespace lumasift::photos
