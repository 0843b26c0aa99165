/*
 * Gives the commerce answers a typed form with defaults for what may be missing. The catalogue is
 * made of Plan, BuyDuration, GoldPrice and Emergency; an order is answered by PayOrderResult, and
 * its later state is read through PayResultWarp and isPaid(). Members marked required must be
 * present, while the others keep the value of their initializer.
 */
#pragma once

// The service's commerce data: the catalogue, orders, order states and payment
// methods.

#include "models/record.h"

#include <QList>
#include <QMap>
#include <QString>

namespace nuvora {

struct Plan {
    int plan = 0;
    QString name;
    double baseGold = 0.0;
    double baseSuper = 0.0;
    bool recommended = false;
    NUVORA_RECORD(Plan,
                  NUVORA_F(plan).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(baseGold).required(),
                  NUVORA_F(baseSuper).required(),
                  NUVORA_F(recommended).required())
};

struct BuyDuration {
    int months = 0;
    int paidMonths = 0;
    double rate = 0.0;
    QString label;
    bool recommended = false;
    NUVORA_RECORD(BuyDuration,
                  NUVORA_F(months).required(),
                  NUVORA_F(paidMonths).required(),
                  NUVORA_F(rate).required(),
                  NUVORA_F(label).required(),
                  NUVORA_F(recommended).required())
};

// Carries its own plan and months numbers beside the price, where Plan and BuyDuration each carry
// one of the two.
struct GoldPrice {
    int plan = 0;
    int months = 0;
    // Prices are doubles throughout, so sums and products can be off in the last digits and should
    // not be compared for exact equality.
    double price = 0.0;
    double cnyPrice = 0.0;
    NUVORA_RECORD(GoldPrice,
                  NUVORA_F(plan).required(),
                  NUVORA_F(months).required(),
                  NUVORA_F(price).required(),
                  NUVORA_F(cnyPrice).required())
};

struct Emergency {
    double unitPrice = 0.0;
    QString name;
    QString desc;
    NUVORA_RECORD(Emergency,
                  NUVORA_F(unitPrice).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(desc).required())
};

// "v2/packages".
struct BuyPackageListV2 {
    // The three lists may be missing and are then empty, but emergency below is required, so a
    // catalogue without it is not accepted.
    QList<Plan> plans;
    QList<BuyDuration> durations;
    QList<GoldPrice> goldPrices;
    Emergency emergency;
    NUVORA_RECORD(BuyPackageListV2,
                  NUVORA_F(plans),
                  NUVORA_F(durations),
                  NUVORA_F(goldPrices),
                  NUVORA_F(emergency).required())
};

// The answer to creating an order ("v2/orders", "v2/emergency").
struct PayOrderResult {
    bool ok = false;
    QString orderNo;
    QString approvalUrl;
    // A QMap iterates in key order, so the order in which the service sent the parameters is not
    // kept.
    QMap<QString, QString> payParams;
    // Not required: 0 can also mean that the answer named no amount.
    double amount = 0.0;
    NUVORA_RECORD(PayOrderResult,
                  NUVORA_F(ok).required(),
                  NUVORA_F(orderNo).required(),
                  NUVORA_F(approvalUrl),
                  NUVORA_F(payParams),
                  NUVORA_F(amount))
};

struct PayResult {
    int id = 0;
    QString orderNo;
    int userId = 0;
    int packageId = 0;
    double amount = 0.0;
    // Only isPaid() interprets this number; 0, 2 or a negative state all give false.
    int status = 0;
    NUVORA_RECORD(PayResult,
                  NUVORA_F(id).required(),
                  NUVORA_F(orderNo).required(),
                  NUVORA_F(userId).required(),
                  NUVORA_F(packageId).required(),
                  NUVORA_F(amount).required(),
                  NUVORA_F(status).required())

    // 1 means paid; every other state counts as not paid.
    bool isPaid() const { return status == 1; }
};

// "v1/pay/order/<number>": the order one level below the envelope's data.
struct PayResultWarp {
    // The envelope's data is itself {"data": {...}}, and this member takes off that second level.
    PayResult data;
    NUVORA_RECORD(PayResultWarp, NUVORA_F(data).required())
};

struct PaymentMethod {
    QString code;
    QString name;
    QString type;
    NUVORA_RECORD(PaymentMethod,
                  NUVORA_F(code).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(type).required())
};

// "v1/pay/methods".
struct PaymentMethodList {
    // Required, unlike the lists of BuyPackageListV2: an empty list is accepted, a missing one is
    // not.
    QList<PaymentMethod> list;
    NUVORA_RECORD(PaymentMethodList, NUVORA_F(list).required())
};

} // namespace nuvora
