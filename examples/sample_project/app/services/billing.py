"""Charges, each recorded as an invoice."""
from app.services.invoices import InvoiceRepository


def amount_of(invoice):
    return invoice["amount"]


def charge(repository: InvoiceRepository, customer_id, amount):
    return repository.save({"customer": customer_id, "amount": amount})
