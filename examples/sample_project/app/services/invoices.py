"""Invoices kept in memory; billing records each charge here."""
from app.services import billing


class InvoiceRepository:
    def __init__(self):
        self.rows = []

    def save(self, invoice):
        self.rows.append(invoice)
        return invoice

    def find_by_customer(self, customer_id):
        return [row for row in self.rows if row["customer"] == customer_id]


def total_due(repository, customer_id):
    return sum(billing.amount_of(row) for row in repository.find_by_customer(customer_id))
