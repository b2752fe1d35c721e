"""User storage and lookups."""
import hashlib


class UserService:
    """Keeps users in memory."""

    def __init__(self):
        self.users = {}

    def find_user(self, user_id):
        return self.users.get(user_id)

    def create_user(self, name, email):
        user_id = len(self.users) + 1
        self.users[user_id] = {"id": user_id, "name": name, "email": email, "key": hash_email(email)}
        return self.users[user_id]


def hash_email(email):
    """Stable key for an email address."""
    return hashlib.sha256(email.encode()).hexdigest()


def get_user_service():
    return UserService()
