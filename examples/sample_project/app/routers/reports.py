"""Report endpoints: exports read from the database, for signed-in accounts."""
import jwt
import pandas
from fastapi import APIRouter, Depends, HTTPException, Security
from fastapi.security import OAuth2PasswordBearer

from app.database import session

router = APIRouter()
oauth2_scheme = OAuth2PasswordBearer(tokenUrl="token")


def get_current_account(token: str = Security(oauth2_scheme)):
    """Decode the bearer token into the account it names."""
    return jwt.decode(token, "secret", algorithms=["HS256"])


@router.get("/reports/{report_id}")
def export_report(report_id: int, account=Depends(get_current_account)):
    """Export one report as CSV."""
    rows = session.execute("select * from reports where id = :id", {"id": report_id})
    if rows is None:
        raise HTTPException(status_code=404)
    return pandas.DataFrame(rows).to_csv()


@router.post("/reports/{report_id}/archive")
async def archive_report(report_id: int, account=Depends(get_current_account)):
    """Mark a report archived."""
    session.execute("update reports set archived = 1 where id = :id", {"id": report_id})
    session.commit()
    return {"archived": report_id}
